#include "app/dirs.hpp"

#include <pwd.h>
#include <unistd.h>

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

}  // namespace qm::app::dirs
