// Another program's files to drag, as a file manager offers them, for the window tests only:
//   quenmarrow_drag_source X Y URI...
//   quenmarrow_drag_source X Y --list FILE
// Opens a small window at (X, Y) on the display whose whole area starts an X drag (XDND) of the
// URIs as text/uri-list, with the copy action; with --list, of FILE's bytes as they are, as any
// program may offer a list (one too long for a command line, lines of any length, a NUL). It
// prints one JSON line per event:
//   {"event":"ready","window":XID}     the window is shown and takes drags
//   {"event":"sent"}                   the drop target asked for the URIs
//   {"event":"end"}                    the drag is over, dropped or not
// It reads one JSON line per command on standard input: {"drop":true} drops on the window under
// the pointer whether or not that window took the drag, as a program that ignores the answer of
// the drop target would (an ordinary release sends no drop to a target that refused); it prints
//   {"event":"dropped","drag":BOOL}    whether a drag was in progress to drop
// and ends when its standard input closes.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/harness/json_commands.hpp"

// Last: X11 defines macros that clash with other headers.
#include <gdk/gdkx.h>

namespace {

std::vector<gchar*> uris;
std::string list;  // with --list: the list's bytes, offered in place of `uris`
bool as_list = false;
GdkDragContext* current = nullptr;  // the drag in progress

void emit(const nlohmann::json& line) {
  std::cout << line.dump() << std::endl;
}

void give_data(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  if (as_list) {
    gtk_selection_data_set(data, gdk_atom_intern_static_string("text/uri-list"), 8,
                           reinterpret_cast<const guchar*>(list.data()),
                           static_cast<gint>(list.size()));
  } else {
    gtk_selection_data_set_uris(data, uris.data());
  }
  emit({{"event", "sent"}});
}

void drag_begin(GtkWidget*, GdkDragContext* context, gpointer) {
  current = context;
}

void drag_end(GtkWidget*, GdkDragContext*, gpointer) {
  current = nullptr;
  emit({{"event", "end"}});
}

gboolean mapped(GtkWidget* window, GdkEvent*, gpointer) {
  emit({{"event", "ready"}, {"window", gdk_x11_window_get_xid(gtk_widget_get_window(window))}});
  return FALSE;
}

void run_command(nlohmann::json& command) {
  if (command["drop"] != true) return;
  const bool dragging = current != nullptr;
  if (dragging) gdk_drag_drop(current, GDK_CURRENT_TIME);
  emit({{"event", "dropped"}, {"drag", dragging}});
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s X Y URI... | X Y --list FILE\n", argv[0]);
    return 2;
  }
  as_list = std::strcmp(argv[3], "--list") == 0;
  if (as_list) {
    gchar* bytes = nullptr;
    gsize size = 0;
    if (argc != 5 || !g_file_get_contents(argv[4], &bytes, &size, nullptr)) {
      std::fprintf(stderr, "%s: cannot read the list %s\n", argv[0], argc == 5 ? argv[4] : "");
      return 2;
    }
    list.assign(bytes, size);
    g_free(bytes);
  }
  for (int i = 3; i < argc && !as_list; ++i) uris.push_back(argv[i]);
  uris.push_back(nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
  gtk_window_move(GTK_WINDOW(window), std::atoi(argv[1]), std::atoi(argv[2]));
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), area);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(area, "drag-data-get", G_CALLBACK(give_data), nullptr);
  g_signal_connect(area, "drag-begin", G_CALLBACK(drag_begin), nullptr);
  g_signal_connect(area, "drag-end", G_CALLBACK(drag_end), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(mapped), nullptr);
  gtk_widget_show_all(window);

  qm::test::on_commands(run_command);
  gtk_main();
}
