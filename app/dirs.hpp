// The per-user directories of the XDG Base Directory conventions that the program uses.
#pragma once

#include <filesystem>

#include "core/error.hpp"

namespace qm::app::dirs {

inline constexpr const char* kUnknownPath = "unknown path";

// $XDG_DATA_HOME (when absolute) or ~/.local/share, joined with the application identifier.
// Not created here.
error::Result<std::filesystem::path, std::string> data_dir();
// The user's download directory: XDG_DOWNLOAD_DIR in user-dirs.dirs (in $XDG_CONFIG_HOME when
// absolute, else ~/.config), a "$HOME/..." or absolute path. "unknown path" when the file or
// the entry is missing.
error::Result<std::filesystem::path, std::string> download_dir();

}  // namespace qm::app::dirs
