// The native end of the page's bridge, whatever carries it (the window's ipc: scheme, or the
// browser test harness's HTTP endpoint): a call's name and body in, its HTTP answer out.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/commands.hpp"

namespace qm::bridge {

// The page's origin in the desktop window, and the origin its bridge calls come from.
inline constexpr std::string_view kPageScheme = "qm";
inline constexpr std::string_view kPageOrigin = "qm://localhost";
inline constexpr std::string_view kBridgeScheme = "ipc";

// The command name of a call's path ("/status" -> "status"), percent-decoded.
std::string command_name(std::string_view path);

// A call's body as the dispatcher takes it: raw for application/octet-stream, else JSON text.
app::Args arguments(std::string_view content_type, Bytes body);

// Takes one page call; calls `done` exactly once, on any thread.
using Submit =
    std::function<void(std::string name, app::Args args, std::function<void(app::Answer)> done)>;

struct Reply {
  int status;                     // 200, or 400 for a failed command
  std::string_view content_type;  // application/json, application/octet-stream or text/plain
  Bytes body;
};
Reply reply(app::Answer answer);

}  // namespace qm::bridge
