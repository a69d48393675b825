// TEMPORARY stand-in for the command layer's directory lookups; its own file replaces it.
#pragma once

#include <filesystem>

#include "core/error.hpp"

namespace qm::app::dirs {

// $XDG_DATA_HOME/app.quenmarrow (absolute only) or ~/.local/share/app.quenmarrow; else the
// error text "unknown path".
error::Result<std::filesystem::path, std::string> data_dir();

}  // namespace qm::app::dirs
