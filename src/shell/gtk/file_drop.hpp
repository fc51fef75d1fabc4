// Files dragged onto a window from a file manager. The web view would treat them as a link
// (the page sees no file and no path, and a drop outside a handler replaces the page with the
// file), so the native side takes such drags over: it accepts them as a copy, hands the
// dropped files to the page's reading scope, and tells the page with events carrying the full
// paths and the pointer position in page pixels:
//   kestrune://drag-enter {paths, position: {x, y}}   kestrune://drag-over {position}
//   kestrune://drag-drop  {paths, position}            kestrune://drag-leave {}
// Drags of anything else (text, links to the web) go to the web view as before.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace kestrune::shell {

class Window;

class FileDrop {
 public:
  explicit FileDrop(Window& window);
  ~FileDrop();
  FileDrop(const FileDrop&) = delete;
  FileDrop& operator=(const FileDrop&) = delete;

 private:
  enum class State { None, Asked, Files, NotFiles };

  static gboolean on_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint time, gpointer);
  static void on_data(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData*, guint info,
                      guint time, gpointer);
  static void on_leave(GtkWidget*, GdkDragContext*, guint time, gpointer);
  static gboolean on_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint time, gpointer);
  static gboolean on_left(gpointer);

  void start(GdkDragContext* ctx);
  void reset();
  void cancel_leave();
  void finish_drop(guint time);

  Window& window_;
  GtkWidget* widget_;                // referenced
  GdkDragContext* ctx_ = nullptr;    // the drag we look after, referenced
  GdkDragContext* asked_ = nullptr;  // the drag whose data we asked for and await, referenced
  State state_ = State::None;
  std::vector<std::string> paths_;
  int x_ = 0, y_ = 0;
  bool drop_waiting_ = false;  // dropped before its data arrived
  guint leave_source_ = 0;
};

}  // namespace kestrune::shell
