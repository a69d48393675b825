// The per-user directories of the XDG Base Directory conventions that the program uses.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "protocol/bytes.hpp"
#include "protocol/error.hpp"

namespace qm::app::dirs {

inline constexpr const char* kUnknownPath = "unknown path";

// $XDG_DATA_HOME (when absolute) or ~/.local/share, joined with the application identifier.
// Not created here.
error::Result<std::filesystem::path, std::string> data_dir();
// $XDG_CACHE_HOME (when absolute) or ~/.cache, joined with the application identifier. Not
// created here.
error::Result<std::filesystem::path, std::string> cache_dir();
// The user's download directory: XDG_DOWNLOAD_DIR in user-dirs.dirs (in $XDG_CONFIG_HOME when
// absolute, else ~/.config) as the shell would source the file, the last assignment winning,
// a "$HOME/..." or absolute path. "unknown path" when the file or the entry is missing, or the
// entry names neither.
error::Result<std::filesystem::path, std::string> download_dir();

// A file open for writing. Failures are errno values.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  File& operator=(File&&) = delete;
  ~File();

  int fd() const { return fd_; }
  // Writes every byte, resuming after interruptions.
  int write_all(ByteView bytes) const;
  int close();

 private:
  int fd_;
};

// A directory held open, so that files are made inside it by name relative to it: a name is
// never a path, and a link at a name is never followed.
class Directory {
 public:
  // The directory itself (a link to it is the user's own choice and is followed), or the
  // system's text.
  static error::Result<Directory, std::string> open(const std::filesystem::path& path);
  Directory(Directory&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) { o.fd_ = -1; }
  Directory& operator=(Directory&&) = delete;
  ~Directory();

  const std::filesystem::path& path() const { return path_; }
  // The longest file name it takes, in bytes.
  std::size_t name_max() const;
  // A new file of that name with `mode` less the umask; EEXIST when anything has the name
  // already, a link or a dangling link included. `name` holds no "/".
  error::Result<File, int> create_new(const std::string& name, mode_t mode) const;
  // Replaces `to` by `from` (a link at `to` is replaced, not followed); 0 or the errno.
  int rename(const std::string& from, const std::string& to) const;
  void remove(const std::string& name) const;
  int sync() const;

 private:
  Directory(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_;
};

}  // namespace qm::app::dirs
