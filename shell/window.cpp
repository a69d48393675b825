#include "shell/window.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/identity.hpp"
#include "app/startup.hpp"
#include "shell/bridge.hpp"
#include "shell/drop.hpp"

namespace qm::shell {

namespace {

constexpr char kStartPage[] = "qm://localhost/index.html";
// The script world of the drop script, apart from the page's own.
constexpr char kShellWorld[] = "qm-shell";

// A drag from another program over the web view, and the local files its URIs name.
struct Drag {
  GdkDragContext* context = nullptr;  // held, so that its address names this drag alone
  std::vector<std::string> paths;
  guint forget = 0;  // the pending end of the drag after it has left
};

struct Shell {
  Context context;
  bridge::Submit submit;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  Drag drag;
};

void respond(WebKitURISchemeRequest* request, int status, std::string_view type, Bytes body,
             std::initializer_list<std::pair<const char*, std::string_view>> headers) {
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
  webkit_uri_scheme_response_set_http_headers(response, map);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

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
  if (served->policy.empty())
    respond(request, 200, served->media_type, std::move(served->body), {});
  else
    respond(request, 200, served->media_type, std::move(served->body),
            {{"Content-Security-Policy", served->policy}});
}

Bytes read_body(WebKitURISchemeRequest* request) {
  Bytes body;
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  if (!in) return body;
  constexpr std::size_t kStep = 1 << 20;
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

struct Finished {
  WebKitURISchemeRequest* request;
  app::Answer answer;
};

constexpr std::string_view kCors = "Access-Control-Allow-Origin";

gboolean finish(gpointer data) {
  auto* f = static_cast<Finished*>(data);
  bridge::Reply r = bridge::reply(std::move(f->answer));
  respond(f->request, r.status, r.content_type, std::move(r.body), {{kCors.data(), "*"}});
  g_object_unref(f->request);
  delete f;
  return G_SOURCE_REMOVE;
}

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
  g_object_ref(request);
  shell.submit(std::move(name), std::move(args), [request](app::Answer answer) {
    g_main_context_invoke(nullptr, finish, new Finished{request, std::move(answer)});
  });
}

// Calls `function` of the drop script's world with one argument, given as JSON.
void call_drop_script(WebKitWebView* view, const char* function, const nlohmann::json& argument) {
  std::string body = std::string("return ") + function + "(JSON.parse(argument));";
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  std::string text = argument.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  g_variant_builder_add(&arguments, "{sv}", "argument", g_variant_new_string(text.c_str()));
  webkit_web_view_call_async_javascript_function(view, body.c_str(), -1,
                                                 g_variant_builder_end(&arguments), kShellWorld,
                                                 nullptr, nullptr, nullptr, nullptr);
}

// The name a file is shown by (valid UTF-8 whatever the file system's names are).
std::string display_name(const std::string& path) {
  char* name = g_filename_display_basename(path.c_str());
  std::string shown = name;
  g_free(name);
  return shown;
}

void expect_files(Shell& shell, const std::vector<std::string>& paths) {
  nlohmann::json names = nlohmann::json::array();
  for (const std::string& path : paths) names.push_back(display_name(path));
  call_drop_script(shell.view, "expectFiles", names);
}

void end_drag(Shell& shell) {
  if (shell.drag.forget) g_source_remove(shell.drag.forget);
  if (shell.drag.context) g_object_unref(shell.drag.context);
  shell.drag = {};
}

// The files of a URI list: file: URIs of this machine that name regular files; folders and any
// other URI are left out.
std::vector<std::string> local_files(GtkSelectionData* data) {
  std::vector<std::string> paths;
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** uri = uris; uri && *uri; ++uri) {
    gchar* path = g_filename_from_uri(*uri, nullptr, nullptr);
    if (path && g_file_test(path, G_FILE_TEST_IS_REGULAR)) paths.emplace_back(path);
    g_free(path);
  }
  g_strfreev(uris);
  return paths;
}

// The web view asks for a drag's data when it comes over it; its URI list says which files the
// drag carries.
void drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
               guint, gpointer user) {
  Shell& shell = *static_cast<Shell*>(user);
  if (gtk_selection_data_get_target(data) != gdk_atom_intern_static_string("text/uri-list")) return;
  end_drag(shell);
  shell.drag.context = GDK_DRAG_CONTEXT(g_object_ref(context));
  shell.drag.paths = local_files(data);
  expect_files(shell, shell.drag.paths);
}

// A drag leaves just before it drops, so its end waits for the drop that may follow at once.
void drag_left(GtkWidget*, GdkDragContext* context, guint, gpointer user) {
  Shell& shell = *static_cast<Shell*>(user);
  if (context != shell.drag.context || shell.drag.forget) return;
  shell.drag.forget = g_idle_add(
      [](gpointer user) -> gboolean {
        Shell& shell = *static_cast<Shell*>(user);
        shell.drag.forget = 0;
        end_drag(shell);
        expect_files(shell, {});
        return G_SOURCE_REMOVE;
      },
      &shell);
}

struct Delivery {
  WebKitWebView* view;
  std::vector<std::string> names, types;
  std::vector<std::optional<drop::Dropped>> files;
};

gboolean deliver(gpointer data) {
  auto* d = static_cast<Delivery*>(data);
  nlohmann::json files = nlohmann::json::array();
  for (std::size_t i = 0; i < d->files.size(); ++i) {
    if (!d->files[i]) continue;  // not a regular file, or unreadable: the page never sees it
    const Bytes& bytes = d->files[i]->bytes;
    gchar* base64 = g_base64_encode(bytes.data(), bytes.size());
    files.push_back({{"name", d->names[i]},
                     {"type", d->types[i]},
                     {"data", base64},
                     {"large", d->files[i]->too_large}});
    g_free(base64);
  }
  call_drop_script(d->view, "deliverFiles", files);
  delete d;
  return G_SOURCE_REMOVE;
}

// The media type a browser would give the file: from its name, or none when that says nothing.
std::string media_type_of(const std::string& name) {
  gboolean uncertain = FALSE;
  gchar* content = g_content_type_guess(name.c_str(), nullptr, 0, &uncertain);
  gchar* mime = uncertain ? nullptr : g_content_type_get_mime_type(content);
  std::string type = mime ? mime : "";
  g_free(mime);
  g_free(content);
  return type;
}

// Seen before the web view's own handler, which ends the signal: the drop of a drag of local
// files reads them away from the window's thread and hands them to the drop script.
gboolean dropped(GSignalInvocationHint*, guint, const GValue* params, gpointer user) {
  Shell& shell = *static_cast<Shell*>(user);
  if (g_value_get_object(&params[0]) != shell.view ||
      g_value_get_object(&params[1]) != shell.drag.context || shell.drag.paths.empty())
    return TRUE;
  auto* d = new Delivery{shell.view, {}, {}, {}};
  for (const std::string& path : shell.drag.paths) {
    d->names.push_back(display_name(path));
    d->types.push_back(media_type_of(d->names.back()));
  }
  std::thread([d, paths = shell.drag.paths] {
    for (const std::string& path : paths) d->files.push_back(drop::read_file(path));
    g_main_context_invoke(nullptr, deliver, d);
  }).detach();
  end_drag(shell);
  return TRUE;  // stays connected
}

void take_dropped_files(Shell& shell) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(shell.view);
  std::string source(shell.context.drop);
  WebKitUserScript* script = webkit_user_script_new_for_world(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kShellWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(shell.view, "drag-data-received", G_CALLBACK(drag_data), &shell);
  g_signal_connect(shell.view, "drag-leave", G_CALLBACK(drag_left), &shell);
  g_signal_add_emission_hook(g_signal_lookup("drag-drop", GTK_TYPE_WIDGET), 0, dropped, &shell,
                             nullptr);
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
  return FALSE;
}

// The window title follows the page's title, which the web view does not forward by itself.
void title_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  const char* title = webkit_web_view_get_title(view);
  gtk_window_set_title(static_cast<Shell*>(data)->window,
                       title && *title ? title : app::kProductName);
}

gboolean closed(GtkWidget*, GdkEvent*, gpointer) {
  // Nothing of the command layer runs at the end: commands in progress are abandoned.
  std::fflush(nullptr);
  _exit(0);
}

void set_default_icon(ByteView icon) {
  // The pixel buffer borrows the embedded bytes, which live as long as the process.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32,
                                               32 * 4, nullptr, nullptr);
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);
}

}  // namespace

Context build_context() {
  return {&assets::embedded(), assets::window_icon(), assets::bridge_script(),
          assets::drop_script()};
}

void run(const Context& context, Options options) {
  if (!gtk_init_check(nullptr, nullptr))
    app::startup::fail(app::startup::kRunFailed, "cannot open the display");
  auto* shell = new Shell{context, {}};  // lives as long as the process

  WebKitWebContext* web = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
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
  gtk_window_set_geometry_hints(shell->window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  g_signal_connect(shell->window, "delete-event", G_CALLBACK(closed), nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string bridge_source(context.bridge);
  WebKitUserScript* script =
      webkit_user_script_new(bridge_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  shell->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  g_signal_connect(shell->view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(shell->view, "notify::title", G_CALLBACK(title_changed), shell);
  take_dropped_files(*shell);
  gtk_container_add(GTK_CONTAINER(shell->window), GTK_WIDGET(shell->view));
  gtk_widget_show_all(GTK_WIDGET(shell->window));

  error::Result<bridge::Submit, std::string> submit = options.setup();
  if (!submit) app::startup::fail(app::startup::kRunFailed, submit.error());
  shell->submit = std::move(*submit);
  if (options.created) options.created(shell->view);

  webkit_web_view_load_uri(shell->view, kStartPage);
  gtk_main();
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace qm::shell
