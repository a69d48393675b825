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

// `XDG_DOWNLOAD_DIR="$HOME/Downloads"`: the quoted value, relative to home or absolute.
std::optional<fs::path> user_dir(const fs::path& file, const std::string& key,
                                 const fs::path& home_dir) {
  std::ifstream in(file);
  std::string line;
  const std::string prefix = key + "=\"";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + 1 || line.back() != '"')
      continue;
    const std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    if (value.rfind("$HOME/", 0) == 0) return home_dir / value.substr(6);
    if (!value.empty() && value[0] == '/') return fs::path(value);
  }
  return std::nullopt;
}

}  // namespace

error::Result<fs::path, std::string> data_dir() {
  std::optional<fs::path> base = absolute_env("XDG_DATA_HOME");
  if (!base) {
    const auto h = home();
    if (!h) return std::string(kUnknownPath);
    base = *h / ".local" / "share";
  }
  return *base / kAppId;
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
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
  return ::fsync(fd_) == 0 ? 0 : errno;
}

}  // namespace qm::app::dirs
