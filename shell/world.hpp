// The script world of the shell's own scripts (drops and file choosers), apart from the page's:
// the page cannot reach what they define, nor post to the shell's message handlers in it.
#pragma once

#include <string_view>

struct _WebKitWebView;

namespace qm::shell {

inline constexpr char kShellWorld[] = "qm-shell";

// Runs `source` in `world` (nullptr: the page's own) at the start of every load of the view's
// top frame, before the page's scripts.
void add_script(_WebKitWebView* view, std::string_view source, const char* world);

// Calls `handler(manager, message, data)` for each message that a script in the shell's world
// posts to `name`; the page's world cannot post to it.
void on_shell_message(_WebKitWebView* view, const char* name, void (*handler)(), void* data);

}  // namespace qm::shell
