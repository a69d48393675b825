#include "shell/drop.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "account/file.hpp"

namespace qm::drop {

std::optional<std::string_view> UriList::next() {
  constexpr std::string_view kBlanks = " \t\v\f";
  while (read_ < text_.size()) {
    const std::size_t end = std::min(text_.find('\n', read_), text_.size());
    std::string_view line = text_.substr(read_, end - read_);
    read_ = std::min(end + 1, text_.size());
    if (!line.empty() && line.front() == '#') continue;
    line = line.substr(0, line.find('\r'));
    const std::size_t first = line.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) continue;
    return line.substr(first, line.find_last_not_of(kBlanks) - first + 1);
  }
  return std::nullopt;
}

std::optional<Reader> Reader::open(const std::string& path) {
  // Non-blocking, so that opening a pipe someone dropped never waits for a writer.
  app::dirs::File in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct ::stat st {};
  if (in.fd() < 0 || ::fstat(in.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Reader(std::move(in), static_cast<std::uint64_t>(st.st_size) > file::kMaxSize);
}

std::optional<Bytes> Reader::next(std::size_t size) {
  if (too_large_) return Bytes{};
  // One byte past the limit is enough to tell a file that grew since it was looked at.
  const std::uint64_t room = file::kMaxSize + 1 - read_;
  Bytes part(static_cast<std::size_t>(std::min<std::uint64_t>(size, room)));
  std::size_t used = 0;
  while (used < part.size()) {
    const ssize_t n = ::read(file_.fd(), part.data() + used, part.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  part.resize(used);
  read_ += used;
  if (read_ > file::kMaxSize) {
    too_large_ = true;
    return Bytes{};
  }
  return part;
}

}  // namespace qm::drop
