// Files dropped on the window from other programs. The web view shows such a drag to the page
// only as a list of URIs, so the shell reads the files itself and hands the page their bytes.
// This module reads one dropped file, a part at a time; it knows nothing of the window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "app/dirs.hpp"
#include "protocol/bytes.hpp"

namespace qm::drop {

// The most files of one drop that are read and handed to the page, which takes no more from
// one drop and names the first one it leaves out.
inline constexpr std::size_t kMaxFiles = 100;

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
