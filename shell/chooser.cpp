/*
 * Shows a native file dialog that filters by file endings such as ".qmbackup", which a page's file
 * field may list in its accept text. The work spans three callbacks: clicked stores the accept
 * text sent by the page, choose uses it up when the web view asks for a chooser, and answered
 * passes the result back once the user is done. The first two share one State, so the click
 * message has to arrive before the chooser request for the filter to apply.
 */
#include "shell/chooser.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <utility>
#include <vector>

#include "app/dirs.hpp"
#include "shell/world.hpp"

namespace qm::shell::chooser {

namespace {

constexpr char kAccepts[] = "qmChooserAccepts";

// The accept text of the file field clicked last, for the chooser that follows.
struct State {
  // While this is empty, choose finds no endings and leaves the request to the web view.
  std::string accept;
};

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The endings an accept text names (".qmbackup" in ".qmbackup, image/png"); its media types are
// the web view's to tell.
std::vector<std::string> endings(std::string_view accept) {
  std::vector<std::string> out;
  while (!accept.empty()) {
    const std::size_t comma = accept.find(',');
    std::string_view token = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    while (!token.empty() && blank(token.front())) token.remove_prefix(1);
    while (!token.empty() && blank(token.back())) token.remove_suffix(1);
    // Keeps tokens that start with a dot and have something after it; "image/png" and a lone "."
    // are skipped.
    if (token.size() > 1 && token.front() == '.') out.emplace_back(token);
  }
  return out;
}

// A file name pattern for `ending` in any case, as browsers compare endings: "*.[qQ][mM]...".
std::string pattern(std::string_view ending) {
  std::string out = "*";
  for (char c : ending) {
    const char lower = g_ascii_tolower(c), upper = g_ascii_toupper(c);
    if (lower == upper) {
      out += c;
    } else {
      out.append("[").append(1, lower).append(1, upper).append("]");
    }
  }
  return out;
}

// Runs once the dialog is answered and releases both the dialog and the reference to the request
// that choose took.
void answered(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* request = static_cast<WebKitFileChooserRequest*>(data);
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    std::vector<const gchar*> files;
    for (GSList* n = names; n; n = n->next) files.push_back(static_cast<const gchar*>(n->data));
    // WebKit expects the array of names to end with a null pointer.
    files.push_back(nullptr);
    webkit_file_chooser_request_select_files(request, files.data());
    // `files` only borrows these strings, so they are freed after the request has received them.
    g_slist_free_full(names, g_free);
  } else {
    // Any other response, such as closing the dialog, still has to settle the request, or the
    // page's file field would keep waiting.
    webkit_file_chooser_request_cancel(request);
  }
  g_object_unref(request);
  g_object_unref(dialog);
}

gboolean choose(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer data) {
  // Takes the text and empties the state, so a later chooser without a new click message cannot
  // inherit an old filter.
  const std::string accept = std::exchange(static_cast<State*>(data)->accept, {});
  const std::vector<std::string> wanted = endings(accept);
  if (wanted.empty()) return FALSE;  // the web view's own chooser

  const bool many = webkit_file_chooser_request_get_select_multiple(request);
  GtkWindow* top = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)));
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      many ? "Choose files" : "Choose a file", top, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, many);
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, accept.c_str());
  for (const std::string& ending : wanted)
    gtk_file_filter_add_pattern(filter, pattern(ending).c_str());
  const gchar* const* types = webkit_file_chooser_request_get_mime_types(request);
  // The media types go into the same filter as the endings, so a file is shown when it matches
  // either.
  for (; types && *types; ++types) gtk_file_filter_add_mime_type(filter, *types);
  gtk_file_chooser_add_filter(chooser, filter);
  auto downloads = app::dirs::download_dir();
  if (downloads && g_file_test(downloads->c_str(), G_FILE_TEST_IS_DIR))
    gtk_file_chooser_set_current_folder(chooser, downloads->c_str());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // The dialog is answered after this function has returned, so the request needs a reference of
  // its own until then.
  g_signal_connect(dialog, "response", G_CALLBACK(answered), g_object_ref(request));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  // Tells WebKit that the request is handled here, which keeps its default chooser from opening as
  // well.
  return TRUE;
}

void clicked(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // A message that is not a string is ignored and leaves the stored text unchanged.
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  static_cast<State*>(data)->accept = text;
  g_free(text);
}

}  // namespace

// Meant to be called once per view: each call creates a separate State and connects the handlers
// again.
void offer_accepted(WebKitWebView* view, std::string_view script) {
  auto* state = new State;  // lives as long as the process
  add_script(view, script, kShellWorld);
  on_shell_message(view, kAccepts, G_CALLBACK(clicked), state);
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(choose), state);
}

}  // namespace qm::shell::chooser
