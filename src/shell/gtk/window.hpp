// A native window hosting one web view with the embedded page. Main thread only, except
// where a method says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/bridge.hpp"
#include "shell/gtk/app.hpp"
#include "shell/gtk/file_drop.hpp"

namespace kestrune::shell {

class Window {
 public:
  Window(App& app, const WindowDef& def);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const { return def_.label; }
  GtkWindow* gtk() const { return window_; }
  WebKitWebView* view() const { return view_; }
  App& app() const { return app_; }

  void load();
  void show();
  void hide();
  void minimize();
  void unminimize();
  void toggle_maximize();
  void maximize();
  void unmaximize();
  bool is_maximized() const;
  bool is_fullscreen() const;
  bool is_visible() const;
  bool is_focused() const;
  void focus();
  void set_title(const std::string& title);
  // "light", "dark", or empty to follow the system.
  void set_theme(const std::string& theme);
  void set_background(const GdkRGBA& color);
  // Starts a window move from the pointer press that began on the page's drag region.
  void begin_move_drag();
  // Asks to close: with close interception on, the page is told and decides.
  void request_close();
  void destroy();
  void set_close_intercepted(bool on) { intercept_close_ = on; }

  // Sends one event to this window's page.
  void emit(const std::string& event, const nlohmann::ordered_json& payload);
  // An event_entry(): handed to the page's open event request, or kept until the next one
  // (or the next answer to a call).
  void send_event(const std::string& entry);
  // The page's event request; it is answered when events are waiting. Takes a reference.
  void hold_event_request(WebKitURISchemeRequest* req);
  // What is waiting, as a JSON array, and none left.
  std::string take_events();
  // Changes with every page load (unique in the process): an answer for a page that is gone
  // must not take the events of the next one.
  unsigned long page_generation() const { return page_generation_; }

  // Geometry listeners (window-state persistence).
  std::vector<std::function<void(Window&)>> on_geometry_change;
  std::vector<std::function<void(Window&)>> on_close;

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer self);
  // A new page (or none): what was waiting for the old one is dropped.
  void page_replaced();
  void answer_event_request();

  App& app_;
  WindowDef def_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<FileDrop> file_drop_;
  EventQueue events_;
  WebKitURISchemeRequest* event_request_ = nullptr;
  unsigned long page_generation_ = 0;
  bool intercept_close_ = false;
  bool destroyed_ = false;
  int last_width_ = 0, last_height_ = 0;
  GdkWindowState state_ = GdkWindowState(0);
  struct Press {
    bool valid = false;
    guint button = 1;
    gint x_root = 0, y_root = 0;
    guint32 time = 0;
  } press_;
};

// Creates the web view for `window` with the bridge and the embedded page's scheme.
WebKitWebView* create_web_view(App& app, Window& window);
// One-time set-up of the shared web context (our scheme, security, automation).
void setup_web_context(App& app);

}  // namespace kestrune::shell
