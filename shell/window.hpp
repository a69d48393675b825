// The desktop window: one GTK window with a web view showing the embedded page, whose calls
// reach the command layer through the ipc: scheme. Only the shell's sources include GTK.
#pragma once

#include <functional>
#include <string>

#include "protocol/error.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"

struct _WebKitWebView;

namespace qm::shell {

// The fixed data the window is set up with, built once at start-up.
struct Context {
  const assets::Table* assets;
  ByteView icon;             // 32 x 32 RGBA
  std::string_view bridge;   // the script defining the page's bridge object
  std::string_view drop;     // the script that shows the page files dropped from other programs
  std::string_view chooser;  // the script that tells the shell what a file field accepts
};
Context build_context();

struct Options {
  // Runs once the window exists and before the page loads: where page calls go, or the error
  // text that ends the start.
  std::function<error::Result<bridge::Submit, std::string>()> setup;
  // Test programs only: the web view, once it exists.
  std::function<void(_WebKitWebView*)> created;
};

// Opens the window and runs the event loop. Closing the window ends the process at once with
// status 0; a failed start ends it with status 101.
[[noreturn]] void run(const Context& context, Options options);

}  // namespace qm::shell
