#include "shell/drop.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "account/file.hpp"

namespace qm::drop {

std::optional<std::string_view> UriList::next_line() {
  if (ended_ || lines_ == kListLines) return std::nullopt;
  // Looked for no further than a line may be long and the list's bytes may go.
  const std::size_t end = std::min({text_.size(), kListBytes, read_ + kLineBytes + 1});
  const std::string_view rest = text_.substr(read_, end - read_);
  const std::size_t at = rest.find_first_of(std::string_view("\n\0", 2));
  if (at != std::string_view::npos && rest[at] == '\n') {
    read_ += at + 1;
    ++lines_;
    return rest.substr(0, at);
  }
  ended_ = true;
  // A NUL ends the list, and so does its last byte after a line that is not too long; a line cut
  // by a bound is no line.
  const std::size_t length = at != std::string_view::npos ? at : rest.size();
  if (at == std::string_view::npos && (rest.size() > kLineBytes || end < text_.size()))
    return std::nullopt;
  read_ += length;
  ++lines_;
  return rest.substr(0, length);
}

std::optional<std::string_view> UriList::next() {
  constexpr std::string_view kBlanks = " \t\v\f";
  while (std::optional<std::string_view> line = next_line()) {
    if (!line->empty() && line->front() == '#') continue;
    std::string_view uri = line->substr(0, line->find('\r'));
    const std::size_t first = uri.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) continue;
    return uri.substr(first, uri.find_last_not_of(kBlanks) - first + 1);
  }
  return std::nullopt;
}

std::optional<std::string> local_path(std::string_view uri) {
  gchar* host = nullptr;
  gchar* path = g_filename_from_uri(std::string(uri).c_str(), &host, nullptr);
  std::optional<std::string> local;
  if (path && (!host || g_ascii_strcasecmp(host, "localhost") == 0)) local = path;
  g_free(path);
  g_free(host);
  return local;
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
