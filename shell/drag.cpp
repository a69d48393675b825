#include "shell/drag.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/text.hpp"
#include "shell/drop.hpp"
#include "shell/world.hpp"

namespace qm::shell::drag {

namespace {

// Bytes of a file handed over in one step: 768 KiB, which the script gets as 1 MiB of base64.
constexpr std::size_t kPartBytes = std::size_t{3} << 18;
// Drops that wait for the script to say whether the page took them; a newer one pushes out the
// oldest. A drop the page refused is never read.
constexpr std::size_t kWaitingDrops = 4;
constexpr char kTaken[] = "qmDropTaken";

// A local file of a drag, as the page is shown it.
struct Entry {
  std::string path, name, type;
};

// A drag from another program over the web view.
struct Over {
  GdkDragContext* context = nullptr;  // held, so that its address names this drag alone
  std::uint64_t serial = 0;           // when it carries local files
  std::vector<Entry> files;           // the first kMaxFiles local files: those a drop hands over
  std::size_t listed = 0;  // the bytes of the drag's list read to find them, within its bounds
  guint forget = 0;        // the pending end of the drag after it has left
};

// A dropped drag's files, and how many of them the script has.
struct Drop {
  std::uint64_t serial;
  std::vector<Entry> files;
  std::size_t done = 0;
};

// What a thread read of the current file: its next part, or how it ended.
struct Step {
  enum class Kind { Part, Whole, TooLarge, Unreadable } kind;
  std::string text;  // the part in base64
};

struct State {
  WebKitWebView* view = nullptr;
  std::uint64_t last_serial = 0;
  Over over;
  std::deque<Drop> waiting;  // dropped; the script has not yet said that the page took them
  std::deque<Drop> taken;    // taken by the page, handed over in order, the front one first
  // The front drop's current file once open, a part read ahead while the script still takes the
  // one before, whether a file is in hand (being read or handed over), and whether the script is
  // taking a part.
  std::optional<drop::Reader> reader;
  std::optional<Step> ahead;
  bool in_hand = false, sending = false;
};

// Runs `text` in the shell's world; `done` (which may be nullptr) follows when it has run.
void run(State& s, const std::string& text, void (*done)(State&)) {
  webkit_web_view_evaluate_javascript(
      s.view, text.data(), static_cast<gssize>(text.size()), kShellWorld, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        auto* step = static_cast<std::pair<State*, void (*)(State&)>*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
        // A failed step (the page was loaded anew, say) leaves nothing to wait for either.
        if (value) g_object_unref(value);
        if (error) g_error_free(error);
        if (step->second) step->second(*step->first);
        delete step;
      },
      new std::pair<State*, void (*)(State&)>(&s, done));
}

std::string call(const char* function, std::uint64_t serial, std::string_view text) {
  std::string out;
  out.reserve(text.size() + 40);
  out.append(function).append("(").append(std::to_string(serial)).append(",'");
  out.append(text).append("')");
  return out;
}

void hand_over(State& s);
void read_ahead(State& s);

// The front drop's current file has been handed over, or left out.
void file_ended(State& s) {
  s.in_hand = false;
  ++s.taken.front().done;
  hand_over(s);
}

void part_taken(State& s);

// Gives the script what was read: a part (and reads the next meanwhile), or the file's end.
void give(State& s, Step step) {
  const std::uint64_t serial = s.taken.front().serial;
  if (step.kind == Step::Kind::Part) {
    s.sending = true;
    run(s, call("filePart", serial, step.text), part_taken);
    return read_ahead(s);
  }
  s.reader.reset();
  const char* how = step.kind == Step::Kind::Whole      ? "read"
                    : step.kind == Step::Kind::TooLarge ? "large"
                                                        : "unreadable";  // the page never sees it
  run(s, call("fileEnds", serial, how), file_ended);
}

void part_taken(State& s) {
  s.sending = false;
  if (s.ahead) give(s, *std::exchange(s.ahead, std::nullopt));
}

// What a thread read, for the window's thread.
struct Read {
  State* state;
  std::optional<drop::Reader> reader;  // the file, opened by the first read
  Step step;
};

gboolean part_read(gpointer data) {
  std::unique_ptr<Read> read(static_cast<Read*>(data));
  State& s = *read->state;
  if (read->reader) s.reader.emplace(std::move(*read->reader));
  if (s.sending) {
    s.ahead = std::move(read->step);
  } else {
    give(s, std::move(read->step));
  }
  return G_SOURCE_REMOVE;
}

// Reads the current file's next part on a thread of its own, opening the file first when it is
// not yet open. The thread alone touches the reader until it is done.
void read_ahead(State& s) {
  auto* read = new Read{&s, {}, {Step::Kind::Unreadable, {}}};
  drop::Reader* open = s.reader ? &*s.reader : nullptr;
  std::thread([read, open, path = s.taken.front().files[s.taken.front().done].path] {
    drop::Reader* reader = open;
    if (!reader) {
      if (auto opened = drop::Reader::open(path)) read->reader.emplace(std::move(*opened));
      reader = read->reader ? &*read->reader : nullptr;
    }
    if (reader) {
      std::optional<Bytes> part = reader->next(kPartBytes);
      if (!part) {
        read->step.kind = Step::Kind::Unreadable;
      } else if (reader->too_large()) {
        read->step.kind = Step::Kind::TooLarge;
      } else if (part->empty()) {
        read->step.kind = Step::Kind::Whole;
      } else {
        read->step = {Step::Kind::Part, text::base64(*part)};
      }
    }
    g_main_context_invoke(nullptr, part_read, read);
  }).detach();
}

// Starts on the next file of the front drop, or moves on to the next drop.
void hand_over(State& s) {
  while (!s.in_hand && !s.taken.empty()) {
    Drop& drop = s.taken.front();
    if (drop.done == drop.files.size()) {
      s.taken.pop_front();
      continue;
    }
    s.in_hand = true;
    read_ahead(s);
  }
}

// The script's word that the page took drop `serial`.
void taken(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  State& s = *static_cast<State*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_number(value)) return;
  const double serial = jsc_value_to_double(value);
  for (auto it = s.waiting.begin(); it != s.waiting.end(); ++it) {
    if (static_cast<double>(it->serial) != serial) continue;
    s.taken.push_back(std::move(*it));
    s.waiting.erase(it);
    hand_over(s);
    return;
  }
}

// The name a file is shown by (valid UTF-8 whatever the file system's names are).
std::string display_name(const std::string& path) {
  char* name = g_filename_display_basename(path.c_str());
  std::string shown = name;
  g_free(name);
  return shown;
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

// The first `most` local files of a drag's list: file: URIs of this machine that name regular
// files; folders and any other URI are left out. The list is read only as far as they go, and
// never past its bounds.
std::vector<std::string> local_files(drop::UriList& list, std::size_t most) {
  std::vector<std::string> paths;
  while (paths.size() < most) {
    const std::optional<std::string_view> uri = list.next();
    if (!uri) break;
    std::optional<std::string> path = drop::local_path(*uri);
    if (path && g_file_test(path->c_str(), G_FILE_TEST_IS_REGULAR))
      paths.push_back(std::move(*path));
  }
  return paths;
}

// A selection's data of the first `size` bytes of `data` alone, made without copying the rest.
// GTK makes selection data only as a copy of another, all its bytes included: this copies a header
// without bytes instead, in the layout GTK 3 keeps for selection data (GTK 2's public one, never
// changed since), and then gives it the part.
GtkSelectionData* part_of(GtkSelectionData* data, std::size_t size) {
  struct Header {
    GdkAtom selection, target, type;
    gint format;
    const guchar* data;
    gint length;
    GdkDisplay* display;
  };
  const Header header{gtk_selection_data_get_selection(data),
                      gtk_selection_data_get_target(data),
                      gtk_selection_data_get_data_type(data),
                      gtk_selection_data_get_format(data),
                      nullptr,
                      -1,
                      gtk_selection_data_get_display(data)};
  GtkSelectionData* part =
      gtk_selection_data_copy(reinterpret_cast<const GtkSelectionData*>(&header));
  gtk_selection_data_set(part, header.type, header.format, gtk_selection_data_get_data(data),
                         static_cast<gint>(size));
  return part;
}

// Shows the web view's own handler, which runs after the shell's, the first `read` bytes of a
// drag's list in place of the whole: the rest names files that no drop hands over, or is past the
// list's bounds, and the engine would convert it on the window's thread and send it to the page on
// every move of the drag. The shell's handler sees the part as the same drag, and the whole goes
// no further.
void pass_on_part(GtkWidget* view, GdkDragContext* context, gint x, gint y, GtkSelectionData* data,
                  std::size_t read, guint info, guint time) {
  GtkSelectionData* part = part_of(data, read);
  g_signal_emit_by_name(view, "drag-data-received", context, x, y, part, info, time);
  gtk_selection_data_free(part);
  g_signal_stop_emission_by_name(view, "drag-data-received");
}

void end_over(State& s) {
  if (s.over.forget) g_source_remove(s.over.forget);
  if (s.over.context) g_object_unref(s.over.context);
  s.over = {};
}

// The bytes of a drag's data; none when they could not be had.
std::string_view text_of(GtkSelectionData* data) {
  gint length = 0;
  const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
  if (length <= 0) return {};
  return {reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)};
}

// A new drag of a URI list over the web view: the script learns the drag's serial, the names and
// media types of the files a drop would hand over, and the names of the next two, which the page
// leaves out and names (the first of them, and whether there are more), or that the drag carries
// no local file; the rest of a long list is never looked at.
void begin_over(State& s, GdkDragContext* context, std::string_view text) {
  end_over(s);
  s.over.context = GDK_DRAG_CONTEXT(g_object_ref(context));
  drop::UriList list(text);
  const std::vector<std::string> paths = local_files(list, drop::kMaxFiles + 2);
  s.over.listed = list.read();
  if (paths.empty()) {
    run(s, "expectFiles(null)", nullptr);
    return;
  }
  s.over.serial = ++s.last_serial;
  nlohmann::json files = nlohmann::json::array(), more = nlohmann::json::array();
  for (const std::string& path : paths) {
    std::string name = display_name(path);
    if (s.over.files.size() == drop::kMaxFiles) {
      more.push_back(std::move(name));
      continue;
    }
    std::string type = media_type_of(name);
    files.push_back({{"name", name}, {"type", type}});
    s.over.files.push_back({path, std::move(name), std::move(type)});
  }
  const nlohmann::json drag = {{"serial", s.over.serial}, {"files", files}, {"more", more}};
  run(s, "expectFiles(" + drag.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ")",
      nullptr);
}

// The web view asks for a drag's data when it comes over it; its URI list says which files the
// drag carries. Whatever the list holds, the web view is shown it only as far as the shell read
// it.
void drag_data(GtkWidget* view, GdkDragContext* context, gint x, gint y, GtkSelectionData* data,
               guint info, guint time, gpointer user) {
  State& s = *static_cast<State*>(user);
  if (gtk_selection_data_get_target(data) != gdk_atom_intern_static_string("text/uri-list")) return;
  const std::string_view text = text_of(data);
  if (context == s.over.context) {  // the same drag, back before its end was told, or its part
    if (s.over.forget) g_source_remove(s.over.forget);
    s.over.forget = 0;
  } else {
    begin_over(s, context, text);
  }
  if (text.size() > s.over.listed)
    pass_on_part(view, context, x, y, data, s.over.listed, info, time);
}

// A drag leaves just before it drops, so its end waits for the drop that may follow at once.
void drag_left(GtkWidget*, GdkDragContext* context, guint, gpointer user) {
  State& s = *static_cast<State*>(user);
  if (context != s.over.context || s.over.forget) return;
  s.over.forget = g_idle_add(
      [](gpointer user) -> gboolean {
        State& s = *static_cast<State*>(user);
        s.over.forget = 0;
        end_over(s);
        run(s, "expectFiles(null)", nullptr);
        return G_SOURCE_REMOVE;
      },
      &s);
}

// Seen before the web view's own handler, which ends the signal: the drop of a drag of local
// files waits for the script's word that the page took it. The script ends its drag itself.
gboolean dropped(GSignalInvocationHint*, guint, const GValue* params, gpointer user) {
  State& s = *static_cast<State*>(user);
  if (g_value_get_object(&params[0]) != s.view || g_value_get_object(&params[1]) != s.over.context)
    return TRUE;
  if (!s.over.files.empty()) {
    s.waiting.push_back({s.over.serial, std::move(s.over.files)});
    if (s.waiting.size() > kWaitingDrops) s.waiting.pop_front();
  }
  end_over(s);
  return TRUE;  // stays connected
}

}  // namespace

void take_dropped_files(WebKitWebView* view, std::string_view script) {
  auto* s = new State;  // lives as long as the process
  s->view = view;
  add_script(view, script, kShellWorld);
  on_shell_message(view, kTaken, G_CALLBACK(taken), s);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(drag_data), s);
  g_signal_connect(view, "drag-leave", G_CALLBACK(drag_left), s);
  g_signal_add_emission_hook(g_signal_lookup("drag-drop", GTK_TYPE_WIDGET), 0, dropped, s, nullptr);
}

}  // namespace qm::shell::drag
