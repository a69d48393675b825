/*
 * Shows the page in a GTK window and answers the two URI schemes that the page uses. The start
 * builds the web context, the window and the view, then obtains the submit function and only then
 * loads the page, so that a bridge call finds it set. Page files are answered at once from the
 * embedded table, while a bridge call leaves through submit and its answer returns to the main
 * loop before it is written out. The callbacks share one heap-allocated Shell, passed as a raw
 * pointer.
 */
#include "shell/window.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "app/dirs.hpp"
#include "app/identity.hpp"
#include "app/startup.hpp"
#include "shell/bridge.hpp"
#include "shell/chooser.hpp"
#include "shell/drag.hpp"
#include "shell/world.hpp"

namespace qm::shell {

namespace {

// Has to use the page scheme, since serve_page is registered for that scheme alone.
constexpr char kStartPage[] = "qm://localhost/index.html";

// State shared by the callbacks. The window, the view and submit are empty at first and filled in
// by run, submit last.
struct Shell {
  Context context;
  bridge::Submit submit;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
};

// Sends a complete reply and takes over the body. The request itself stays the caller's: no
// reference to it is dropped here.
void respond(WebKitURISchemeRequest* request, int status, std::string_view type, Bytes body,
             std::initializer_list<std::pair<const char*, std::string_view>> headers) {
  // The stream is read after this function returns, so the bytes move to the heap and are freed
  // with the last reference to the GBytes. The free function receives the vector, not its data
  // pointer.
  auto* owned = new Bytes(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<Bytes*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  // The web view takes the media type only from the response's own setting (without it, it
  // guesses from the path); the page's scripts read the header map, so the type goes in both.
  std::string media_type(type);
  webkit_uri_scheme_response_set_content_type(response, media_type.c_str());
  SoupMessageHeaders* map = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(map, "Content-Type", media_type.c_str());
  for (const auto& [name, value] : headers)
    soup_message_headers_append(map, name, std::string(value).c_str());
  // The response takes ownership of the header map, which is why it is not freed below.
  webkit_uri_scheme_response_set_http_headers(response, map);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop only the local references; WebKit holds its own for as long as it still reads the
  // stream.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Looks up the request's path in the embedded table. A path without an entry fails the load with a
// "not found" error instead of sending a page with a status.
void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  const Shell& shell = *static_cast<Shell*>(data);
  std::optional<assets::Served> served =
      assets::serve(*shell.context.assets, webkit_uri_scheme_request_get_path(request));
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page file");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The policy header is sent only for files that have one, never with an empty value.
  if (served->policy.empty())
    respond(request, 200, served->media_type, std::move(served->body), {});
  else
    respond(request, 200, served->media_type, std::move(served->body),
            {{"Content-Security-Policy", served->policy}});
}

// Collects the whole request body in memory; a request without a body gives empty bytes.
Bytes read_body(WebKitURISchemeRequest* request) {
  Bytes body;
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  if (!in) return body;
  constexpr std::size_t kStep = 1 << 20;
  // Each pass grows the buffer by 1 MiB and trims it to what arrived; a short read marks the end.
  // For 1.5 MiB, the first pass reads 1048576 bytes and goes on, the second reads 524288 and
  // stops. A body of exactly 1 MiB takes a second pass that reads 0.
  for (;;) {
    std::size_t used = body.size();
    body.resize(used + kStep);
    gsize got = 0;
    gboolean ok = g_input_stream_read_all(in, body.data() + used, kStep, &got, nullptr, nullptr);
    body.resize(used + got);
    if (!ok || got < kStep) break;
  }
  g_object_unref(in);
  return body;
}

// Carries an answer to the main loop, whose callbacks take a single pointer. It holds the
// reference to the request that serve_bridge took.
struct Finished {
  WebKitURISchemeRequest* request;
  app::Answer answer;
};

// Passed on as a C string through data(), which works because the view covers a whole literal with
// its terminating zero.
constexpr std::string_view kCors = "Access-Control-Allow-Origin";

// Runs on the main loop's thread, where WebKit objects have to be used. It releases the request
// and the Finished, so it must run exactly once for each; G_SOURCE_REMOVE keeps the loop from
// calling it again.
gboolean finish(gpointer data) {
  auto* f = static_cast<Finished*>(data);
  bridge::Reply r = bridge::reply(std::move(f->answer));
  respond(f->request, r.status, r.content_type, std::move(r.body), {{kCors.data(), "*"}});
  g_object_unref(f->request);
  delete f;
  return G_SOURCE_REMOVE;
}

// The page and the bridge have different schemes, so each call is cross-origin: the engine may
// first ask with OPTIONS, and the page can read a reply only if it carries the allow-origin
// header. That is why the refusal below sends it too.
void serve_bridge(WebKitURISchemeRequest* request, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  const char* given = webkit_uri_scheme_request_get_http_method(request);
  std::string_view method = given ? given : "";
  if (method == "OPTIONS") {
    respond(request, 204, "text/plain", {},
            {{kCors.data(), "*"},
             {"Access-Control-Allow-Methods", "POST"},
             {"Access-Control-Allow-Headers", "Content-Type"}});
    return;
  }
  if (method != "POST") {
    std::string_view why = "bridge calls are POST requests";
    respond(request, 405, "text/plain", Bytes(why.begin(), why.end()), {{kCors.data(), "*"}});
    return;
  }
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* type = headers ? soup_message_headers_get_one(headers, "Content-Type") : nullptr;
  std::string name = bridge::command_name(webkit_uri_scheme_request_get_path(request));
  app::Args args = bridge::arguments(type ? type : "", read_body(request));
  // The answer can come after this handler has returned, so the request is kept alive until finish
  // drops this reference.
  g_object_ref(request);
  shell.submit(std::move(name), std::move(args), [request](app::Answer answer) {
    // The answer may arrive on another thread; this hands it to the default main context, which
    // gtk_main runs.
    g_main_context_invoke(nullptr, finish, new Finished{request, std::move(answer)});
  });
}

bool inside_origin(const char* uri) {
  std::string_view u = uri ? uri : "";
  std::string prefix = std::string(bridge::kPageOrigin) + "/";
  return u.substr(0, prefix.size()) == prefix;
}

// The page never leaves its origin: links, dropped files and scripts cannot replace it, and
// no other window opens.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    if (!inside_origin(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  // Navigation inside the origin and the other kinds of decision get WebKit's default handling.
  return FALSE;
}

// The window title follows the page's title, which the web view does not forward by itself.
void title_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  const char* title = webkit_web_view_get_title(view);
  // A missing or empty page title falls back to the product name, the title the window starts
  // with.
  gtk_window_set_title(static_cast<Shell*>(data)->window,
                       title && *title ? title : app::kProductName);
}

gboolean closed(GtkWidget*, GdkEvent*, gpointer) {
  // Nothing of the command layer runs at the end: commands in progress are abandoned.
  std::fflush(nullptr);
  // Skips exit handlers and static destructors, so threads still working never see globals torn
  // down. It does not flush stdio either, hence the flush before it.
  _exit(0);
}

// The web engine keeps its data (web storage and its own records) beside the account, in the data
// directory, and its cache among the user's caches, both named by the application identifier as
// the account's folder is, so that one account leaves one folder of each kind. Without them (no
// home directory) it keeps nothing, and the start fails on the same missing directory before the
// page loads.
WebKitWebContext* web_context() {
  auto data = app::dirs::data_dir();
  auto cache = app::dirs::cache_dir();
  // The temporary path behind c_str() lives until the end of this whole expression, long enough
  // for the call that reads it.
  WebKitWebsiteDataManager* manager =
      data && cache
          ? webkit_website_data_manager_new("base-data-directory", (*data / "web").c_str(),
                                            "base-cache-directory", cache->c_str(), nullptr)
          : webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return web;
}

void set_default_icon(ByteView icon) {
  // The pixel buffer borrows the embedded bytes, which live as long as the process.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32,
                                               32 * 4, nullptr, nullptr);
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);
}

}  // namespace

// The result holds only a pointer and views, so copies of it are cheap but rely on the embedded
// data staying in place.
Context build_context() {
  return {&assets::embedded(), assets::window_icon(), assets::bridge_script(),
          assets::drop_script(), assets::chooser_script()};
}

void run(const Context& context, Options options) {
  if (!gtk_init_check(nullptr, nullptr))
    app::startup::fail(app::startup::kRunFailed, "cannot open the display");
  auto* shell = new Shell{context, {}};  // lives as long as the process

  WebKitWebContext* web = web_context();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  // The page's scheme and the bridge's both count as secure, so calls between them are not mixed
  // content, and as CORS-enabled, so that the page's cross-origin requests are let through to
  // serve_bridge.
  for (std::string_view scheme : {bridge::kPageScheme, bridge::kBridgeScheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.data());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.data());
  }
  webkit_web_context_register_uri_scheme(web, bridge::kPageScheme.data(), serve_page, shell,
                                         nullptr);
  webkit_web_context_register_uri_scheme(web, bridge::kBridgeScheme.data(), serve_bridge, shell,
                                         nullptr);

  set_default_icon(context.icon);
  shell->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(shell->window, app::kProductName);
  gtk_window_set_default_size(shell->window, 1000, 700);
  GdkGeometry limits{};
  limits.min_width = 380;
  limits.min_height = 480;
  // The mask makes GTK read only the minimum size; the other fields of the struct are ignored.
  gtk_window_set_geometry_hints(shell->window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  g_signal_connect(shell->window, "delete-event", G_CALLBACK(closed), nullptr);

  shell->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, nullptr));
  // Goes into the page's own world, because the page's scripts use the object it defines. Scripts
  // have to be added before the load to run in the first document.
  add_script(shell->view, context.bridge, nullptr);
  g_signal_connect(shell->view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(shell->view, "notify::title", G_CALLBACK(title_changed), shell);
  drag::take_dropped_files(shell->view, context.drop);
  chooser::offer_accepted(shell->view, context.chooser);
  gtk_container_add(GTK_CONTAINER(shell->window), GTK_WIDGET(shell->view));
  gtk_widget_show_all(GTK_WIDGET(shell->window));

  // The window is already on screen here, so a slow setup delays the page and not the window.
  error::Result<bridge::Submit, std::string> submit = options.setup();
  if (!submit) app::startup::fail(app::startup::kRunFailed, submit.error());
  // Must be set before the page loads: serve_bridge calls it without checking that it holds a
  // function.
  shell->submit = std::move(*submit);
  if (options.created) options.created(shell->view);

  webkit_web_view_load_uri(shell->view, kStartPage);
  gtk_main();
  // Closing the window ends the process inside the loop; should the loop return instead, the
  // process ends the same way, because run must not return.
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace qm::shell
