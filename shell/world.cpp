/*
 * Puts the shell's scripts into a web view and connects native handlers to the messages that they
 * post.
 */
#include "shell/world.hpp"

#include <webkit2/webkit2.h>

#include <string>

namespace qm::shell {

void add_script(WebKitWebView* view, std::string_view source, const char* world) {
  // WebKit wants a zero-terminated string, which a string_view does not promise.
  const std::string text(source);
  constexpr auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
  constexpr auto when = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(text.c_str(), frames, when, world, nullptr, nullptr)
            : webkit_user_script_new(text.c_str(), frames, when, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
  // The content manager keeps its own reference.
  webkit_user_script_unref(script);
}

void on_shell_message(WebKitWebView* view, const char* name, void (*handler)(), void* data) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  // Connected before the name is registered, so no message can arrive without its handler. `data`
  // is passed on as it is and must outlive the connection.
  g_signal_connect(content, (std::string("script-message-received::") + name).c_str(), handler,
                   data);
  webkit_user_content_manager_register_script_message_handler_in_world(content, name, kShellWorld);
}

}  // namespace qm::shell
