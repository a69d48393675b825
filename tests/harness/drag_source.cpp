// Another program's files to drag, as a file manager offers them, for the window tests only:
//   quenmarrow_drag_source X Y URI...
// Opens a small window at (X, Y) on the display whose whole area starts an X drag (XDND) of the
// URIs as text/uri-list, with the copy action. It prints one JSON line per event:
//   {"event":"ready","window":XID}     the window is shown and takes drags
//   {"event":"sent"}                   the drop target asked for the URIs
//   {"event":"end"}                    the drag is over, dropped or not
// and ends when its standard input closes.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <vector>

// Last: X11 defines macros that clash with other headers.
#include <gdk/gdkx.h>

namespace {

std::vector<gchar*> uris;

void emit(const nlohmann::json& line) {
  std::cout << line.dump() << std::endl;
}

void give_data(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  gtk_selection_data_set_uris(data, uris.data());
  emit({{"event", "sent"}});
}

void drag_end(GtkWidget*, GdkDragContext*, gpointer) {
  emit({{"event", "end"}});
}

gboolean mapped(GtkWidget* window, GdkEvent*, gpointer) {
  emit({{"event", "ready"}, {"window", gdk_x11_window_get_xid(gtk_widget_get_window(window))}});
  return FALSE;
}

gboolean input_closed(GIOChannel*, GIOCondition, gpointer) {
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s X Y URI...\n", argv[0]);
    return 2;
  }
  for (int i = 3; i < argc; ++i) uris.push_back(argv[i]);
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
  g_signal_connect(area, "drag-end", G_CALLBACK(drag_end), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(mapped), nullptr);
  gtk_widget_show_all(window);

  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, GIOCondition(G_IO_HUP | G_IO_IN), input_closed, nullptr);
  gtk_main();
}
