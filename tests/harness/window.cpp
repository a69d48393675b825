// The desktop window with automation hooks, for tests and benchmarks only:
//   quenmarrow_test_window DATA_DIR [CA_FILE [CERT_FILE]]
// Opens the same window and page as the program, with the bridge answered for a test user in
// DATA_DIR (trusting the CA in CA_FILE) and the test-only commands beside the real ones. The web
// engine, which cannot be given a CA, accepts the server certificate in CERT_FILE for 127.0.0.1,
// so that the page's wake sockets reach the test mailbox.
// It prints one JSON line per event on standard output:
//   {"event":"ready","window":XID,"pid":PID}  the page has loaded for the first time
//   {"event":"load","uri":URI}           a load started (the page must never leave its origin)
//   {"id":N,"ok":true,"value":V}         the result of script N
//   {"id":N,"ok":false,"error":TEXT}     its failure
//   {"event":"longest","ms":MS,"working_ms":MS}  the longest the window's thread went without
//                                        turning its loop since the last such line (it looks
//                                        every 5 ms), in real time and in the time it worked
//   {"event":"chooser",...}              the open file chooser, below
// and reads one JSON line per command on standard input: {"id":N,"script":BODY}, where BODY is
// the body of an async function run in the page (it may await and return a JSON value), or
// {"id":N,"script":BODY,"shell":true}, the same in the shell's own script world (which the page
// cannot reach: its drop and chooser scripts), or
// {"close":true}, which closes the window as its close button would, or {"dark":BOOL}, which sets
// the desktop's preference for a dark theme, as a settings daemon would, or {"longest":true}, or
// {"chooser":{"names":[NAME...],"choose":NAME}}, which answers
//   {"event":"chooser","open":false}, when no file chooser is open, or
//   {"event":"chooser","open":true,"title":T,"folder":F,"filters":[NAME...],"takes":[NAME...],
//    "chosen":BOOL}
// with the chooser's title, its folder, its filters, which of the file names its current filter
// takes, and whether the file NAME of its folder was chosen (as a double click would; "choose"
// may be left out, and NAME null cancels the chooser).
#include "shell/window.hpp"

#include <gtk/gtk.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "shell/world.hpp"
#include "tests/harness/json_commands.hpp"
#include "tests/harness/test_commands.hpp"

// Last: X11 defines macros (Status) that clash with our names.
#include <gdk/gdkx.h>

namespace {

WebKitWebView* view = nullptr;

void emit(const nlohmann::json& line) {
  std::cout << line.dump() << std::endl;
}

void script_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto id = static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (!value) {
    emit({{"id", id}, {"ok", false}, {"error", error->message}});
    g_error_free(error);
    return;
  }
  nlohmann::json out = nullptr;
  if (!jsc_value_is_undefined(value)) {
    char* text = jsc_value_to_json(value, 0);
    if (text) out = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
  }
  g_object_unref(value);
  emit({{"id", id}, {"ok", true}, {"value", out}});
}

// The window thread's longest gap between two turns of its loop, in real time and in the time it
// worked meanwhile (what it did itself, whatever else the machine was doing).
gint64 last_turn = 0, longest_gap = 0;
gint64 last_work = 0, longest_work = 0;

gint64 work_time() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<gint64>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

gboolean turn(gpointer) {
  const gint64 now = g_get_monotonic_time(), worked = work_time();
  if (last_turn && now - last_turn > longest_gap) longest_gap = now - last_turn;
  if (last_turn && worked - last_work > longest_work) longest_work = worked - last_work;
  last_turn = now;
  last_work = worked;
  return G_SOURCE_CONTINUE;
}

GtkFileChooser* open_chooser() {
  GList* windows = gtk_window_list_toplevels();
  GtkFileChooser* found = nullptr;
  for (GList* w = windows; w && !found; w = w->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
      found = GTK_FILE_CHOOSER(w->data);
  }
  g_list_free(windows);
  return found;
}

std::string text_of(gchar* owned) {
  std::string out = owned ? owned : "";
  g_free(owned);
  return out;
}

void answer_chooser(const nlohmann::json& command) {
  GtkFileChooser* chooser = open_chooser();
  if (!chooser) return emit({{"event", "chooser"}, {"open", false}});
  const std::string folder = text_of(gtk_file_chooser_get_current_folder(chooser));
  nlohmann::json filters = nlohmann::json::array(), takes = nlohmann::json::array();
  GSList* all = gtk_file_chooser_list_filters(chooser);
  for (GSList* f = all; f; f = f->next) {
    const char* name = gtk_file_filter_get_name(GTK_FILE_FILTER(f->data));
    filters.push_back(name ? name : "");
  }
  g_slist_free(all);
  GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
  for (const auto& name : command.value("names", nlohmann::json::array())) {
    const std::string shown = name.get<std::string>(), path = folder + "/" + shown;
    const std::string mime = text_of(g_content_type_get_mime_type(
        text_of(g_content_type_guess(shown.c_str(), nullptr, 0, nullptr)).c_str()));
    GtkFileFilterInfo info{};
    info.contains = GtkFileFilterFlags(GTK_FILE_FILTER_FILENAME | GTK_FILE_FILTER_DISPLAY_NAME |
                                       GTK_FILE_FILTER_MIME_TYPE);
    info.filename = path.c_str();
    info.display_name = shown.c_str();
    info.mime_type = mime.c_str();
    if (!filter || gtk_file_filter_filter(filter, &info)) takes.push_back(shown);
  }
  bool chosen = false;
  GtkDialog* dialog = GTK_DIALOG(chooser);
  const char* named = gtk_window_get_title(GTK_WINDOW(chooser));
  const std::string title = named ? named : "";
  if (command.contains("choose") && command["choose"].is_null()) {
    gtk_dialog_response(dialog, GTK_RESPONSE_CANCEL);
  } else if (command.contains("choose")) {
    // The folder loads on its own time: a name is chosen once the chooser has it selected.
    const std::string path = folder + "/" + command["choose"].get<std::string>();
    gtk_file_chooser_select_filename(chooser, path.c_str());
    chosen = text_of(gtk_file_chooser_get_filename(chooser)) == path;
    if (chosen) gtk_dialog_response(dialog, GTK_RESPONSE_ACCEPT);
  }
  emit({{"event", "chooser"},
        {"open", true},
        {"title", title},
        {"folder", folder},
        {"filters", filters},
        {"takes", takes},
        {"chosen", chosen}});
}

void run_command(nlohmann::json& command) {
  if (command["close"] == true) {
    gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))));
    return;
  }
  if (command["longest"] == true) {
    emit({{"event", "longest"},
          {"ms", static_cast<double>(longest_gap) / 1000.0},
          {"working_ms", static_cast<double>(longest_work) / 1000.0}});
    longest_gap = longest_work = 0;
    return;
  }
  if (command["chooser"].is_object()) {
    answer_chooser(command["chooser"]);
    return;
  }
  if (command["dark"].is_boolean()) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 command["dark"].get<bool>() ? TRUE : FALSE, nullptr);
    return;
  }
  if (!command["id"].is_number_integer() || !command["script"].is_string()) return;
  std::string script = command["script"];
  const char* world = command["shell"] == true ? qm::shell::kShellWorld : nullptr;
  webkit_web_view_call_async_javascript_function(
      view, script.c_str(), -1, nullptr, world, nullptr, nullptr, script_done,
      reinterpret_cast<gpointer>(static_cast<std::intptr_t>(command["id"].get<std::int64_t>())));
}

void load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_STARTED)
    emit({{"event", "load"}, {"uri", webkit_web_view_get_uri(web_view)}});
  static bool ready = false;
  if (event != WEBKIT_LOAD_FINISHED || ready) return;
  ready = true;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(web_view));
  emit({{"event", "ready"},
        {"window", gdk_x11_window_get_xid(gtk_widget_get_window(top))},
        {"pid", ::getpid()}});
  g_timeout_add(5, turn, nullptr);
  qm::test::on_commands(run_command);
}

// The web engine's TLS check takes no CA of ours, only one certificate per host.
void accept_certificate(WebKitWebView* web_view, const std::string& pem) {
  GError* error = nullptr;
  GTlsCertificate* cert = g_tls_certificate_new_from_pem(pem.c_str(), -1, &error);
  if (!cert) {
    std::fprintf(stderr, "bad certificate: %s\n", error->message);
    std::_Exit(2);
  }
  webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(web_view), cert,
                                                    "127.0.0.1");
  g_object_unref(cert);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: %s DATA_DIR [CA_FILE [CERT_FILE]]\n", argv[0]);
    return 2;
  }
  std::string data_dir = argv[1];
  std::string ca = argc >= 3 ? qm::test::read_text(argv[2]) : "";
  std::string cert = argc == 4 ? qm::test::read_text(argv[3]) : "";
  qm::shell::run(qm::shell::build_context(),
                 {.setup = [&]() -> qm::error::Result<qm::bridge::Submit, std::string> {
                    return qm::test::test_user(data_dir, ca);
                  },
                  .created =
                      [&](WebKitWebView* v) {
                        view = v;
                        g_signal_connect(v, "load-changed", G_CALLBACK(load_changed), nullptr);
                        if (!cert.empty()) accept_certificate(v, cert);
                      }});
}
