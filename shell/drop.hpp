// Files dropped on the window from other programs. The web view shows such a drag to the page
// only as a list of URIs, so the shell reads the files itself and hands the page their bytes.
// This module reads a drop's list of URIs, a line at a time and within bounds, says which file of
// this machine a URI names, and reads one dropped file, a part at a time; it knows nothing of the
// window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/dirs.hpp"
#include "protocol/bytes.hpp"

namespace qm::drop {

// The most files of one drop that are read and handed to the page, which takes no more from
// one drop and names the first one it leaves out.
inline constexpr std::size_t kMaxFiles = 100;

// How much of a drag's list is looked at, whatever it holds: any program may offer a list, a web
// page in the user's browser among them, and the window's thread reads it (and the web view
// converts what it is shown on every move of the drag). Its first kListLines lines within its
// first kListBytes bytes, each line at most kLineBytes long before its LF: a line that is longer,
// or that runs past kListBytes, ends the list there. A file manager's list of the files a drop
// takes and the two it names is far shorter.
inline constexpr std::size_t kListLines = 1000;
inline constexpr std::size_t kListBytes = std::size_t{256} << 10;
// Longer than any URI of a path that can be opened (PATH_MAX, 4096 bytes with its NUL, each byte
// escaped as three) after "file://localhost".
inline constexpr std::size_t kLineBytes = std::size_t{16} << 10;

// A drag's list of URIs (text/uri-list, RFC 2483), read a line at a time, so that a list is read
// only as far as it is needed, and never past the bounds above. It ends at its first NUL, as the
// toolkit reads it; no NUL past the lines it reads is looked for.
class UriList {
 public:
  explicit UriList(std::string_view text) : text_(text) {}

  // The next URI: a line up to its first CR, without the blanks around it; empty lines and
  // comments (lines that start with "#") are passed over. Nothing at the end of the list, or
  // where a bound ends it.
  std::optional<std::string_view> next();

  // The bytes read so far: up to the end of the line of the last URI given, its line break
  // included, or once the list has ended, every line it read: all the list, or as much of it as
  // its bounds take, which never cuts a line.
  std::size_t read() const { return read_; }

 private:
  // The next line, without its LF; nothing once the list has ended or a bound ends it.
  std::optional<std::string_view> next_line();

  std::string_view text_;
  std::size_t read_ = 0, lines_ = 0;
  bool ended_ = false;
};

// The path of the file that `uri` names on this machine: a file: URI without a host or with the
// host "localhost" (RFC 8089). Nothing for any other URI, one that names another machine among
// them.
std::optional<std::string> local_path(std::string_view uri);

// One dropped file, open for reading.
class Reader {
 public:
  // The file at `path` when it is a regular file that can be opened; nothing for a directory, a
  // device, a pipe or a file that cannot be opened. Opening never waits for a pipe's writer.
  static std::optional<Reader> open(const std::string& path);

  // More than the largest file that can be attached: by its size when it was opened (then
  // nothing of it is read), or once reading has found more bytes than that.
  bool too_large() const { return too_large_; }

  // The next part of at most `size` bytes (not 0): empty at the end of the file or once it is
  // too large; nothing when a read fails.
  std::optional<Bytes> next(std::size_t size);

 private:
  explicit Reader(app::dirs::File file, bool too_large)
      : file_(std::move(file)), too_large_(too_large) {}
  app::dirs::File file_;
  bool too_large_;
  std::uint64_t read_ = 0;
};

}  // namespace qm::drop
