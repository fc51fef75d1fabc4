/*
 * Builds a GTK window around one web view and carries native events to its page. send_event queues
 * an entry, which leaves through the page's held request or through take_events when a call is
 * answered. GTK signals update the cached state and run the geometry and close listeners. The
 * native window can be destroyed while this object still exists, so methods such as show and emit
 * check destroyed_ first.
 */
#include "shell/gtk/window.hpp"

#include <utility>

#include "init_log.hpp"
#include "shell/bridge.hpp"
#include "shell/gtk/schemes.hpp"
#include "startup_trace.hpp"

namespace kestrune::shell {

namespace {
// The theme setting as it was before the page chose one, for "follow the system".
int initial_prefer_dark = -1;
// Shared by all windows, so two loaded pages never have the same number. The first page gets 1; 0
// stands for a window without a committed page.
unsigned long last_page_generation = 0;
}  // namespace

Window::Window(App& app, const WindowDef& def) : app_(app), def_(def) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  // Our own reference keeps window_ a valid pointer after GTK destroys the widget, until the
  // destructor drops it.
  g_object_ref_sink(window_);
  gtk_window_set_title(window_, def_.title.c_str());
  gtk_window_set_default_size(window_, def_.width, def_.height);
  gtk_window_set_resizable(window_, def_.resizable);
  if (def_.min_width > 0 || def_.min_height > 0) {
    GdkGeometry g{};
    g.min_width = def_.min_width;
    g.min_height = def_.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  if (!def_.decorated) {
    // An empty custom title bar: no system title bar, but the resize edges stay.
    GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_size_request(bar, -1, 0);
    gtk_window_set_titlebar(window_, bar);
  }
  gtk_window_set_focus_on_map(window_, def_.focus);
  if (def_.maximized) gtk_window_maximize(window_);
  if (def_.fullscreen) gtk_window_fullscreen(window_);

  // Runs while this object is still being built: create_web_view reads label(), so def_ must
  // already be set.
  view_ = create_web_view(app_, *this);
  startup_trace::stamp("web view created");
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  file_drop_ = std::make_unique<FileDrop>(*this);

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
  // Commit is the moment the new document takes over, so events queued for the old one are dropped
  // then and not when loading starts.
  g_signal_connect(view_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                     if (e == WEBKIT_LOAD_COMMITTED) static_cast<Window*>(self)->page_replaced();
                   }),
                   this);
  g_signal_connect_swapped(view_, "web-process-terminated",
                           G_CALLBACK(+[](Window* w) { w->page_replaced(); }), this);
  // WebDriver ends a session by closing the view.
  g_signal_connect_swapped(view_, "close", G_CALLBACK(+[](Window* w) { w->destroy(); }), this);
  if (startup_trace::enabled()) {
    g_signal_connect(window_, "map-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                       startup_trace::stamp("window mapped");
                       return FALSE;
                     }),
                     nullptr);
  }
  // Shown last, so the handlers above see the first map, size and state events.
  if (def_.visible) gtk_widget_show(GTK_WIDGET(window_));
}

// on_destroy normally has answered the held request already; here only a leftover reference is
// released. The file drop goes before the window it was built on.
Window::~Window() {
  if (event_request_) g_object_unref(event_request_);
  file_drop_.reset();
  if (window_) g_object_unref(window_);
}

void Window::load() {
  std::string uri = std::string(kPageOrigin) + "/" + def_.url;
  webkit_web_view_load_uri(view_, uri.c_str());
  startup_trace::stamp("navigation started");
}

void Window::show() {
  if (destroyed_) return;
  startup_trace::stamp("show called");
  gtk_widget_show(GTK_WIDGET(window_));
}
void Window::hide() {
  if (destroyed_) return;
  gtk_widget_hide(GTK_WIDGET(window_));
}
void Window::minimize() {
  if (!destroyed_) gtk_window_iconify(window_);
}
void Window::unminimize() {
  if (!destroyed_) gtk_window_deiconify(window_);
}
void Window::maximize() {
  if (!destroyed_) gtk_window_maximize(window_);
}
void Window::unmaximize() {
  if (!destroyed_) gtk_window_unmaximize(window_);
}
void Window::toggle_maximize() {
  is_maximized() ? unmaximize() : maximize();
}
bool Window::is_maximized() const {
  return !destroyed_ && gtk_window_is_maximized(window_);
}
bool Window::is_fullscreen() const {
  // GTK 3 has no query for this, so it relies on the last window-state event; a change shows only
  // once that event has arrived.
  return !destroyed_ && (state_ & GDK_WINDOW_STATE_FULLSCREEN);
}
bool Window::is_visible() const {
  return !destroyed_ && gtk_widget_get_visible(GTK_WIDGET(window_));
}
bool Window::is_focused() const {
  return !destroyed_ && gtk_window_is_active(window_);
}

void Window::focus() {
  if (destroyed_) return;
  gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
  // Presenting activates the window; this sends the keys to the page.
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

void Window::set_title(const std::string& title) {
  if (!destroyed_) gtk_window_set_title(window_, title.c_str());
}

// The GTK setting belongs to the whole process, so it changes every window. The first call records
// the starting value, where -1 means not yet recorded. If that was dark, "light" sets FALSE and a
// later empty theme gives 1 == 1, so dark again.
void Window::set_theme(const std::string& theme) {
  GtkSettings* s = gtk_settings_get_default();
  if (!s) return;
  gboolean current = FALSE;
  g_object_get(s, "gtk-application-prefer-dark-theme", &current, nullptr);
  if (initial_prefer_dark < 0) initial_prefer_dark = current ? 1 : 0;
  gboolean dark = theme == "dark" ? TRUE : theme == "light" ? FALSE : initial_prefer_dark == 1;
  // Setting it, even to the value it has, makes GTK restyle every widget (tens of ms).
  if (dark != current) g_object_set(s, "gtk-application-prefer-dark-theme", dark, nullptr);
}

void Window::set_background(const GdkRGBA& color) {
  if (!destroyed_) webkit_web_view_set_background_color(view_, &color);
}

void Window::begin_move_drag() {
  if (destroyed_) return;
  // A copy, so the fallback below leaves press_ alone. Without a recorded press, the drag starts
  // at the pointer's present position with button 1.
  Press p = press_;
  if (!p.valid) {
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
    gdk_device_get_position(pointer, nullptr, &p.x_root, &p.y_root);
    p.time = GDK_CURRENT_TIME;
  }
  gtk_window_begin_move_drag(window_, static_cast<gint>(p.button), p.x_root, p.y_root, p.time);
}

// With interception on, nothing closes here. destroy() raises no delete-event, so it closes the
// window even then.
void Window::request_close() {
  if (destroyed_) return;
  if (intercept_close_) {
    emit("kestrune://close-requested", nlohmann::json::object());
    return;
  }
  destroy();
}

void Window::destroy() {
  if (destroyed_) return;
  // Runs on_destroy before it returns, and that sets destroyed_; setting it here would make
  // on_destroy return early and skip its clean-up.
  gtk_widget_destroy(GTK_WIDGET(window_));
}

void Window::emit(const std::string& event, const nlohmann::ordered_json& payload) {
  send_event(event_entry(event, payload));
}

void Window::send_event(const std::string& entry) {
  if (destroyed_) return;
  // Queued before answering, so a held request carries this entry behind the older ones, in order.
  events_.push(entry);
  if (event_request_) answer_event_request();
}

void Window::hold_event_request(WebKitURISchemeRequest* req) {
  // A page keeps one open; an older one left over is answered empty.
  if (event_request_) answer_event_request();
  event_request_ = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(req));
  // Events that came while no request was open answer this one at once.
  if (!events_.empty()) answer_event_request();
}

std::string Window::take_events() {
  return events_.take();
}

// Needs a held request. It is cleared first because a request can be answered only once; the
// reference released is the one hold_event_request took.
void Window::answer_event_request() {
  WebKitURISchemeRequest* req = std::exchange(event_request_, nullptr);
  finish_bridge_request(req, 200, events_text(take_events()));
  g_object_unref(req);
}

// The new number stops late replies to the old page from taking this window's events. The queue is
// cleared before the held request is answered, so the old page's request gets an empty list.
void Window::page_replaced() {
  page_generation_ = ++last_page_generation;
  events_.clear();
  if (event_request_) answer_event_request();
}

// FALSE lets GTK destroy the window, which runs on_destroy and the on_close listeners a second
// time. Listeners must therefore bear repeated calls, also for a close the page then declines.
gboolean Window::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<Window*>(self);
  for (auto& f : w->on_close) f(*w);
  if (w->intercept_close_) {
    w->emit("kestrune://close-requested", nlohmann::json::object());
    return TRUE;  // the page decides
  }
  return FALSE;
}

// GTK may emit "destroy" more than once, hence the check. Listeners run before destroyed_ is set,
// so they can still query the window. The app is told last, and `w` is not touched after that.
void Window::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<Window*>(self);
  if (w->destroyed_) return;
  for (auto& f : w->on_close) f(*w);
  w->destroyed_ = true;
  w->page_replaced();
  w->app_.window_destroyed(w);
}

gboolean Window::on_configure(GtkWidget*, GdkEventConfigure* e, gpointer self) {
  auto* w = static_cast<Window*>(self);
  // Configure events also report moves; the page hears only of a new size, while the listeners run
  // for both.
  if (e->width != w->last_width_ || e->height != w->last_height_) {
    w->last_width_ = e->width;
    w->last_height_ = e->height;
    w->emit("kestrune://resize", {{"width", e->width}, {"height", e->height}});
  }
  for (auto& f : w->on_geometry_change) f(*w);
  return FALSE;
}

gboolean Window::on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer self) {
  auto* w = static_cast<Window*>(self);
  // Stored before the listeners run, so is_fullscreen() gives them the new state.
  w->state_ = e->new_window_state;
  if (e->changed_mask & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) {
    for (auto& f : w->on_geometry_change) f(*w);
  }
  return FALSE;
}

// Keeps the press for begin_move_drag, in the root coordinates that GTK's move call expects. FALSE
// lets the web view handle the click too.
gboolean Window::on_button_press(GtkWidget*, GdkEventButton* e, gpointer self) {
  auto* w = static_cast<Window*>(self);
  w->press_ = {true, e->button, static_cast<gint>(e->x_root), static_cast<gint>(e->y_root),
               e->time};
  return FALSE;
}

}  // namespace kestrune::shell
