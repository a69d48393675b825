#include "shell/drop.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "account/file.hpp"
#include "app/dirs.hpp"

namespace qm::drop {

std::optional<Dropped> read_file(const std::string& path) {
  // Non-blocking, so that opening a pipe someone dropped never waits for a writer.
  const app::dirs::File in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct ::stat st {};
  if (in.fd() < 0 || ::fstat(in.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Dropped out;
  if (static_cast<std::uint64_t>(st.st_size) > file::kMaxSize) {
    out.too_large = true;
    return out;
  }
  // Room for one byte more than it holds, to tell a file that grew since it was looked at.
  constexpr std::size_t kPast = file::kMaxSize + 1;
  out.bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    const ssize_t n = ::read(in.fd(), out.bytes.data() + used, out.bytes.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used == kPast) break;
    if (used == out.bytes.size()) out.bytes.resize(std::min(2 * used, kPast));
  }
  if (used > file::kMaxSize) return Dropped{{}, true};
  out.bytes.resize(used);
  return out;
}

}  // namespace qm::drop
