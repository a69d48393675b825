// Files dropped on the window from other programs. The web view shows such a drag to the page
// only as a list of URIs, so the shell reads the files itself and hands the page their bytes.
// This module reads one dropped file; it knows nothing of the window.
#pragma once

#include <optional>
#include <string>

#include "protocol/bytes.hpp"

namespace qm::drop {

struct Dropped {
  Bytes bytes;             // the whole file; empty for an empty file or one above the limit
  bool too_large = false;  // more than the largest file that can be attached
};

// The file at `path` when it is a regular file that can be read; nothing for a directory, a
// device, a pipe or a file that cannot be opened. A file above the attachment limit is not read.
std::optional<Dropped> read_file(const std::string& path);

}  // namespace qm::drop
