#include "app/dirs.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.hpp"

namespace qm::app::dirs {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

std::optional<fs::path> home() {
  if (auto h = absolute_env("HOME")) return h;
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir || found->pw_dir[0] != '/')
    return std::nullopt;
  return fs::path(found->pw_dir);
}

bool blank(char c) {
  return c == ' ' || c == '\t';
}

// The value of one shell word at the start of `s`, and whether a "$HOME" in front of it is
// expanded: "double quoted" (with its backslash escapes), 'single quoted' (literal) or bare up
// to a blank. nullopt when the line holds more than the word and a comment, which the shell
// would not take as a plain assignment.
struct Word {
  std::string value;
  bool expands;
};
std::optional<Word> shell_word(std::string_view s) {
  Word word{"", s.empty() || s[0] != '\''};
  std::size_t at = 0;
  if (!s.empty() && (s[0] == '"' || s[0] == '\'')) {
    const char quote = s[0];
    for (at = 1; at < s.size() && s[at] != quote; ++at) {
      if (quote == '"' && s[at] == '\\' && at + 1 < s.size() &&
          std::string_view("$`\"\\").find(s[at + 1]) != std::string_view::npos) {
        word.expands = word.expands && !word.value.empty();  // "\$HOME" is no expansion
        ++at;
      }
      word.value += s[at];
    }
    if (at == s.size()) return std::nullopt;  // unterminated
    ++at;
  } else {
    for (; at < s.size() && !blank(s[at]); ++at) word.value += s[at];
  }
  while (at < s.size() && blank(s[at])) ++at;
  if (at < s.size() && s[at] != '#') return std::nullopt;
  return word;
}

// The user directory `key` of user-dirs.dirs, read as the shell would source it: the last
// assignment wins, and its value must be "$HOME/..." or an absolute path.
std::optional<fs::path> user_dir(const fs::path& file, std::string_view key,
                                 const fs::path& home_dir) {
  std::ifstream in(file);
  std::string line;
  std::optional<Word> last;
  while (std::getline(in, line)) {
    std::string_view s = line;
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    if (!s.starts_with(key) || s.size() == key.size() || s[key.size()] != '=') continue;
    if (auto word = shell_word(s.substr(key.size() + 1))) last = std::move(word);
  }
  if (!last) return std::nullopt;
  const std::string_view value = last->value;
  constexpr std::string_view kHome = "$HOME";
  if (last->expands && value.starts_with(kHome) &&
      (value.size() == kHome.size() || value[kHome.size()] == '/'))
    return value.size() <= kHome.size() + 1 ? home_dir : home_dir / value.substr(kHome.size() + 1);
  if (value.starts_with('/')) return fs::path(value);
  return std::nullopt;
}

// The application's own folder in the base directory that `variable` names when absolute, else
// in `fallback` below the home directory.
error::Result<fs::path, std::string> own_dir(const char* variable, const fs::path& fallback) {
  std::optional<fs::path> base = absolute_env(variable);
  if (!base) {
    const auto h = home();
    if (!h) return std::string(kUnknownPath);
    base = *h / fallback;
  }
  return *base / kAppId;
}

}  // namespace

error::Result<fs::path, std::string> data_dir() {
  return own_dir("XDG_DATA_HOME", fs::path(".local") / "share");
}

error::Result<fs::path, std::string> cache_dir() {
  return own_dir("XDG_CACHE_HOME", ".cache");
}

error::Result<fs::path, std::string> download_dir() {
  const auto h = home();
  if (!h) return std::string(kUnknownPath);
  const fs::path config = absolute_env("XDG_CONFIG_HOME").value_or(*h / ".config");
  auto found = user_dir(config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR", *h);
  if (!found) return std::string(kUnknownPath);
  return *found;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

int File::write_all(ByteView bytes) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

int File::close() {
  const int fd = fd_;
  fd_ = -1;
  return ::close(fd) == 0 ? 0 : errno;
}

error::Result<Directory, std::string> Directory::open(const fs::path& path) {
  // Held by its place alone: a directory that can be written but not listed serves as well.
  const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return error::os_text(errno);
  return Directory(path, fd);
}

Directory::~Directory() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t Directory::name_max() const {
  const long max = ::fpathconf(fd_, _PC_NAME_MAX);
  return max > 0 && max < NAME_MAX ? static_cast<std::size_t>(max) : NAME_MAX;
}

error::Result<File, int> Directory::create_new(const std::string& name, mode_t mode) const {
  const int fd =
      ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  return File(fd);
}

int Directory::rename(const std::string& from, const std::string& to) const {
  return ::renameat(fd_, from.c_str(), fd_, to.c_str()) == 0 ? 0 : errno;
}

void Directory::remove(const std::string& name) const {
  ::unlinkat(fd_, name.c_str(), 0);
}

int Directory::sync() const {
  // A descriptor of the place alone cannot be synchronised; one opened for reading can.
  const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int failed = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return failed;
}

}  // namespace qm::app::dirs
