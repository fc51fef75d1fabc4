/*
 * Remembers each window's geometry by label and restores it when a window with that label is
 * created. The first window loads the file; listeners then record changes in the shared Store,
 * which a timer writes out after a delay and a close writes at once.
 */
#include "init_log.hpp"
#include "platform/platform.hpp"
#include "shell/gtk/plugins.hpp"
#include "shell/gtk/window.hpp"
#include "shell/window_state.hpp"

namespace kestrune::shell {

namespace {

struct Store {
  std::string file;
  WindowStates states;
  // Id of the waiting save timer, 0 when there is none.
  guint pending = 0;
};
Store& store() {
  static Store* s = new Store();
  return *s;
}

void save_now() {
  Store& s = store();
  if (s.pending) {
    g_source_remove(s.pending);
    s.pending = 0;
  }
  // Empty when the data directory could not be found; nothing is saved then.
  if (s.file.empty()) return;
  try {
    save_window_states(s.file, s.states);
  } catch (const std::exception& e) {
    KLOG_WARN("cannot save the window state: {}", e.what());
  }
}

void schedule_save() {
  Store& s = store();
  if (s.pending) return;
  // Moves and resizes come in bursts; write once they settle.
  s.pending = g_timeout_add(
      500,
      [](gpointer) -> gboolean {
        // Cleared first, or save_now would try to remove the timer that is running it.
        store().pending = 0;
        save_now();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

void record(Window& w) {
  // Creates the entry for a label seen for the first time.
  WindowGeometry& g = store().states[w.label()];
  g.maximized = w.is_maximized();
  g.fullscreen = w.is_fullscreen();
  // A maximized or full-screen window keeps the size it will return to.
  if (!g.maximized && !g.fullscreen) {
    gtk_window_get_size(w.gtk(), &g.width, &g.height);
    gtk_window_get_position(w.gtk(), &g.x, &g.y);
  }
  schedule_save();
}

}  // namespace

Plugin window_state_plugin() {
  Plugin p;
  p.name = "window-state";
  p.window_created = [](App&, Window& w) {
    Store& s = store();
    if (s.file.empty()) {
      try {
        s.file = platform::app_data_dir() + "/data/window-state.json";
        s.states = load_window_states(s.file);
      } catch (const std::exception& e) {
        KLOG_WARN("window state unavailable: {}", e.what());
      }
    }
    auto it = s.states.find(w.label());
    if (it != s.states.end()) {
      const WindowGeometry& g = it->second;
      gtk_window_set_default_size(w.gtk(), g.width, g.height);
      gtk_window_move(w.gtk(), g.x, g.y);
      // Unmaximizing matters too: the window's definition may have maximized it already.
      g.maximized ? gtk_window_maximize(w.gtk()) : gtk_window_unmaximize(w.gtk());
      if (g.fullscreen) gtk_window_fullscreen(w.gtk());
    }
    w.on_geometry_change.push_back([](Window& win) {
      // Events of a hidden window are ignored, so they cannot replace the stored geometry.
      if (gtk_widget_get_visible(GTK_WIDGET(win.gtk()))) record(win);
    });
    w.on_close.push_back([](Window& win) {
      // An unrealized window keeps its last record. save_now also cancels the timer that record
      // has just started.
      if (gtk_widget_get_realized(GTK_WIDGET(win.gtk()))) record(win);
      save_now();
    });
  };
  return p;
}

}  // namespace kestrune::shell
