// Files dropped on the window from other programs. The web view shows such a drag to the page
// only as a list of URIs, so the shell reads the files itself and hands the page their bytes.
// This module reads a drop's list of URIs, a line at a time, and one dropped file, a part at a
// time; it knows nothing of the window.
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

// A drag's list of URIs (text/uri-list, RFC 2483), read a line at a time, so that a long list is
// read only as far as it is needed. It ends at its first NUL, as the toolkit reads it.
class UriList {
 public:
  explicit UriList(std::string_view text) : text_(text.substr(0, text.find('\0'))) {}

  // The next URI: a line up to its first CR, without the blanks around it; empty lines and
  // comments (lines that start with "#") are passed over. Nothing at the end of the list.
  std::optional<std::string_view> next();

  // The bytes read so far: up to the end of the line of the last URI given, its line break
  // included, or the whole list once it has ended.
  std::size_t read() const { return read_; }

 private:
  std::string_view text_;
  std::size_t read_ = 0;
};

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
