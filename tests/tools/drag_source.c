// A window that offers files as a drag source, for the end-to-end drop test: what a file
// manager does. Usage: kestrune_drag_source X Y URI... ; prints "ready" once it is shown.
#include <gtk/gtk.h>
#include <stdio.h>

static gchar** uris;

static void on_get(GtkWidget* w, GdkDragContext* c, GtkSelectionData* data, guint info, guint t,
                   gpointer u) {
  (void)w, (void)c, (void)info, (void)t, (void)u;
  gtk_selection_data_set_uris(data, uris);
}

static void on_event(GtkWidget* w, GdkDragContext* c, gpointer name) {
  (void)w, (void)c;
  fprintf(stderr, "%s\n", (const char*)name);
}

static gboolean on_shown(GtkWidget* w, GdkEvent* e, gpointer u) {
  (void)w, (void)e, (void)u;
  printf("ready\n");
  fflush(stdout);
  return FALSE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 4) {
    fprintf(stderr, "usage: %s X Y URI...\n", argv[0]);
    return 2;
  }
  uris = argv + 3;  // argv ends with NULL, as set_uris wants
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(win), 120, 80);
  gtk_window_move(GTK_WINDOW(win), atoi(argv[1]), atoi(argv[2]));
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(win), box);
  GtkTargetEntry target = {(gchar*)"text/uri-list", 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_get), NULL);
  g_signal_connect(box, "drag-begin", G_CALLBACK(on_event), "begin");
  g_signal_connect(box, "drag-end", G_CALLBACK(on_event), "end");
  g_signal_connect(win, "map-event", G_CALLBACK(on_shown), NULL);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
