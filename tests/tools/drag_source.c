// A window that offers files as a drag source, for the end-to-end drop test: what a file
// manager does. Usage: kestrune_drag_source X Y URI...
// It reports on stdout, one line each, what the drag does, so that the test moves the
// pointer on once the drop target has answered rather than after a pause:
//   ready            the window is shown
//   begin / end      the drag began / ended, whatever its outcome
//   icon X Y         the drag icon moved to screen point X,Y: the toolkit has handled the
//                    pointer there and sent its position to the window under it, if any
//   status 1|0       the window under the pointer answered a position: it takes the drop or not
//   finished         the target is done with the drop
// The toolkit handles these messages itself and passes none of them on, so they are read
// where Xlib turns them from the wire into events, in the order the server sent them.
#include <X11/Xlibint.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <stdio.h>

static gchar** uris;
static Atom xdnd_status, xdnd_finished;
static Window icon;  // the drag icon while a drag runs
static Bool (*client_message_in)(Display*, XEvent*, xEvent*);
static Bool (*configure_in)(Display*, XEvent*, xEvent*);

static void say(const char* line) {
  printf("%s\n", line);
  fflush(stdout);
}

// Both run inside Xlib with the display locked: no Xlib calls here.
static Bool on_client_message(Display* d, XEvent* re, xEvent* wire) {
  Bool r = client_message_in(d, re, wire);
  const XClientMessageEvent* m = &re->xclient;
  if (m->message_type == xdnd_status)
    say(m->data.l[1] & 1 ? "status 1" : "status 0");
  else if (m->message_type == xdnd_finished)
    say("finished");
  return r;
}

static Bool on_configure(Display* d, XEvent* re, xEvent* wire) {
  Bool r = configure_in(d, re, wire);
  if (icon && re->xconfigure.window == icon) {
    char line[64];
    snprintf(line, sizeof line, "icon %d %d", re->xconfigure.x, re->xconfigure.y);
    say(line);
  }
  return r;
}

static void on_get(GtkWidget* w, GdkDragContext* c, GtkSelectionData* data, guint info, guint t,
                   gpointer u) {
  (void)w, (void)c, (void)info, (void)t, (void)u;
  gtk_selection_data_set_uris(data, uris);
}

static void on_begin(GtkWidget* w, GdkDragContext* c, gpointer u) {
  (void)w, (void)u;
  // Its top left corner on the pointer, so that it moves to the pointer's own point.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 16, 16);
  gtk_drag_set_icon_surface(c, s);
  cairo_surface_destroy(s);
  GdkWindow* drag_window = gdk_drag_context_get_drag_window(c);
  icon = drag_window ? gdk_x11_window_get_xid(drag_window) : 0;
  say("begin");
}

static void on_end(GtkWidget* w, GdkDragContext* c, gpointer u) {
  (void)w, (void)c, (void)u;
  icon = 0;
  say("end");
}

static gboolean on_shown(GtkWidget* w, GdkEvent* e, gpointer u) {
  (void)w, (void)e, (void)u;
  say("ready");
  return FALSE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 4) {
    fprintf(stderr, "usage: %s X Y URI...\n", argv[0]);
    return 2;
  }
  uris = argv + 3;  // argv ends with NULL, as set_uris wants
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  xdnd_status = XInternAtom(display, "XdndStatus", False);
  xdnd_finished = XInternAtom(display, "XdndFinished", False);
  client_message_in = XESetWireToEvent(display, ClientMessage, on_client_message);
  configure_in = XESetWireToEvent(display, ConfigureNotify, on_configure);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(win), 120, 80);
  gtk_window_move(GTK_WINDOW(win), atoi(argv[1]), atoi(argv[2]));
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(win), box);
  GtkTargetEntry target = {(gchar*)"text/uri-list", 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_get), NULL);
  g_signal_connect(box, "drag-begin", G_CALLBACK(on_begin), NULL);
  g_signal_connect(box, "drag-end", G_CALLBACK(on_end), NULL);
  g_signal_connect(win, "map-event", G_CALLBACK(on_shown), NULL);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
