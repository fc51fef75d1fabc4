/*
 * Takes drags that offer a URI list away from the web view and reports them to the page as events.
 * on_motion notices a new drag and requests its data; on_data turns that into local paths and
 * settles the state on Files or NotFiles, which the later motion, leave and drop handlers go by. A
 * drop that comes before the data is parked in drop_waiting_ and completed by on_data. A leave is
 * put off to an idle callback, which a following drop or motion cancels.
 */
#include "shell/gtk/file_drop.hpp"

#include "init_log.hpp"
#include "shell/fs_scope.hpp"
#include "shell/gtk/window.hpp"
#include "shell/uri_list.hpp"

namespace kestrune::shell {
namespace {

GdkAtom uri_list_atom() {
  return gdk_atom_intern_static_string("text/uri-list");
}

bool offers_uri_list(GdkDragContext* ctx) {
  for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
  return false;
}

nlohmann::ordered_json position(int x, int y) {
  return {{"x", x}, {"y", y}};
}

}  // namespace

FileDrop::FileDrop(Window& window)
    : window_(window), widget_(GTK_WIDGET(g_object_ref(window.view()))) {
  // Connected before the web view's own handlers run, so a file drag never reaches them.
  g_signal_connect(widget_, "drag-motion", G_CALLBACK(on_motion), this);
  g_signal_connect(widget_, "drag-data-received", G_CALLBACK(on_data), this);
  g_signal_connect(widget_, "drag-leave", G_CALLBACK(on_leave), this);
  g_signal_connect(widget_, "drag-drop", G_CALLBACK(on_drop), this);
}

FileDrop::~FileDrop() {
  // The handlers and the idle source carry a raw pointer to this object, so both must go before it
  // does. The widget is released last because disconnecting needs it.
  g_signal_handlers_disconnect_by_data(widget_, this);
  cancel_leave();
  reset();
  if (asked_) g_object_unref(asked_);
  g_object_unref(widget_);
}

void FileDrop::start(GdkDragContext* ctx) {
  reset();
  // While this reference is held the address cannot be reused, so comparing pointers is enough to
  // tell whether an event belongs to the current drag.
  ctx_ = GDK_DRAG_CONTEXT(g_object_ref(ctx));
  state_ = State::Asked;
}

// Leaves asked_ alone: a data request can outlive its drag, and on_data still has to recognise the
// late answer.
void FileDrop::reset() {
  if (ctx_) g_object_unref(ctx_);
  ctx_ = nullptr;
  state_ = State::None;
  paths_.clear();
  drop_waiting_ = false;
}

void FileDrop::cancel_leave() {
  if (leave_source_) g_source_remove(leave_source_);
  leave_source_ = 0;
}

gboolean FileDrop::on_motion(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time,
                             gpointer self) {
  auto* d = static_cast<FileDrop*>(self);
  if (ctx != d->ctx_) {
    if (!offers_uri_list(ctx)) return FALSE;
    d->cancel_leave();
    d->start(ctx);
    if (d->asked_) g_object_unref(d->asked_);
    d->asked_ = GDK_DRAG_CONTEXT(g_object_ref(ctx));
    // asked_ and the Asked state are set before this call, so on_data can match the answer
    // whenever it arrives.
    gtk_drag_get_data(w, ctx, uri_list_atom(), time);
  }
  d->cancel_leave();
  d->x_ = x;
  d->y_ = y;
  switch (d->state_) {
    case State::NotFiles:
    case State::None:
      return FALSE;
    case State::Asked:
      // No action is offered while the content is unknown, but TRUE claims the drag; on_data
      // switches to copy once there are paths.
      gdk_drag_status(ctx, GdkDragAction(0), time);
      return TRUE;
    case State::Files:
      gdk_drag_status(ctx, GDK_ACTION_COPY, time);
      d->window_.emit("kestrune://drag-over", {{"position", position(x, y)}});
      return TRUE;
  }
  return FALSE;
}

void FileDrop::on_data(GtkWidget* w, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint,
                       guint time, gpointer self) {
  auto* d = static_cast<FileDrop*>(self);
  if (ctx != d->asked_) return;  // the web view's own request
  g_signal_stop_emission_by_name(w, "drag-data-received");
  g_object_unref(d->asked_);
  d->asked_ = nullptr;
  // on_left or a newer drag has replaced ctx_ by then, so the paths would belong to nothing.
  if (ctx != d->ctx_ || d->state_ != State::Asked) return;  // the drag left meanwhile
  const guchar* bytes = gtk_selection_data_get_data(data);
  gint length = gtk_selection_data_get_length(data);
  if (bytes && length > 0)
    d->paths_ = local_paths_of_uri_list(
        std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
  // Missing data and a list without local paths both end here. From now on on_motion and on_drop
  // return FALSE, which leaves the drag to the web view. A parked drop was already claimed with
  // TRUE, so it has to be finished here, as failed.
  if (d->paths_.empty()) {
    d->state_ = State::NotFiles;
    if (d->drop_waiting_) {
      gtk_drag_finish(ctx, FALSE, FALSE, time);
      d->reset();
    }
    return;
  }
  d->state_ = State::Files;
  d->window_.emit("kestrune://drag-enter",
                  {{"paths", d->paths_}, {"position", position(d->x_, d->y_)}});
  // drag-enter has just been sent, so even a drop that beat its data reaches the page as enter,
  // then drop.
  if (d->drop_waiting_)
    d->finish_drop(time);
  else
    gdk_drag_status(ctx, GDK_ACTION_COPY, time);
}

void FileDrop::on_leave(GtkWidget* w, GdkDragContext* ctx, guint, gpointer self) {
  auto* d = static_cast<FileDrop*>(self);
  if (ctx != d->ctx_ || d->state_ == State::NotFiles) return;
  g_signal_stop_emission_by_name(w, "drag-leave");
  // A drop is announced by a leave right before it: only a leave that no drop follows counts.
  d->cancel_leave();
  d->leave_source_ = g_idle_add(on_left, d);
}

gboolean FileDrop::on_left(gpointer self) {
  auto* d = static_cast<FileDrop*>(self);
  // Returning G_SOURCE_REMOVE destroys the source; a stale id would make cancel_leave remove a
  // source that is gone.
  d->leave_source_ = 0;
  // Only the Files state has sent a drag-enter, so the page gets no leave without an enter.
  if (d->state_ == State::Files) d->window_.emit("kestrune://drag-leave", nlohmann::json::object());
  d->reset();
  return G_SOURCE_REMOVE;
}

gboolean FileDrop::on_drop(GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint time,
                           gpointer self) {
  auto* d = static_cast<FileDrop*>(self);
  if (ctx != d->ctx_ || d->state_ == State::NotFiles) return FALSE;
  d->cancel_leave();
  d->x_ = x;
  d->y_ = y;
  if (d->state_ == State::Asked) {
    d->drop_waiting_ = true;  // finished when the data arrives
    return TRUE;
  }
  d->finish_drop(time);
  return TRUE;
}

// Reading is granted before the event goes out, so the page can open the files in its handler. The
// drag is finished before reset(), which drops ctx_ and the paths.
void FileDrop::finish_drop(guint time) {
  // The user handed these files over, as with a pick in the open dialog.
  for (const auto& p : paths_) window_.app().fs_scope().allow_read_file(p);
  KLOG_INFO("{} file(s) dropped on the window", paths_.size());
  window_.emit("kestrune://drag-drop", {{"paths", paths_}, {"position", position(x_, y_)}});
  gtk_drag_finish(ctx_, TRUE, FALSE, time);
  reset();
}

}  // namespace kestrune::shell
