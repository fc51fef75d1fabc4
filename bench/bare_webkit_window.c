/* The yardstick for the program's start-up: the least a GTK 3 + WebKitGTK 4.1 window can do.
 * It starts hidden and maximized like the program's window, loads a one-line page and shows
 * itself when the load has finished. With KESTRUNE_STARTUP_TRACE set it writes the same
 * kind of stamps as the program ("startup-trace <CLOCK_MONOTONIC ns> <name>" on stderr). */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static int tracing;

static void stamp(const char* name) {
  if (!tracing) return;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  fprintf(stderr, "startup-trace %lld %s\n", (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec,
          name);
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer window) {
  (void)view;
  if (event == WEBKIT_LOAD_COMMITTED) stamp("page committed");
  if (event != WEBKIT_LOAD_FINISHED) return;
  stamp("page loaded");
  gtk_widget_show(GTK_WIDGET(window));
  stamp("show called");
}

static gboolean on_map(GtkWidget* w, GdkEvent* e, gpointer data) {
  (void)w, (void)e, (void)data;
  stamp("window mapped");
  return FALSE;
}

int main(int argc, char** argv) {
  const char* t = getenv("KESTRUNE_STARTUP_TRACE");
  tracing = t && *t && t[0] != '0';
  stamp("main entered");
  gtk_init(&argc, &argv);
  stamp("gtk initialised");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare WebKit window");
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 768);
  gtk_window_maximize(GTK_WINDOW(window));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), NULL);

  GtkWidget* view = webkit_web_view_new();
  stamp("web view created");
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), window);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><p>Hello</p>", "about:blank");
  stamp("navigation started");
  gtk_main();
  return 0;
}
