// Desktop notifications through the freedesktop notification service on the session bus.
#include <gio/gio.h>

#include "shell/gtk/plugins.hpp"

namespace kestrune::shell {

Plugin notification_plugin() {
  Plugin p;
  p.name = "notification";
  // Tests only that a session bus can be reached, not that a notification service answers on it.
  p.commands["is_permission_granted"] = [](Invocation& inv) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    answer(inv, bus != nullptr);
    if (bus) g_object_unref(bus);
  };
  // {title, body}
  p.commands["notify"] = [](Invocation& inv) {
    std::string title = plugin_args::string(inv.args, "title");
    std::string body = plugin_args::optional_string(inv.args, "body").value_or("");
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    // Thrown while inv.reply is still in place. The message is copied into msg before the GError
    // that holds it is cleared.
    if (!bus) {
      std::string msg =
          std::string("notifications unavailable: ") + (err ? err->message : "no session bus");
      g_clear_error(&err);
      throw std::runtime_error(msg);
    }
    // The call finishes after this command has returned, so the reply moves to the heap and the
    // callback frees it.
    auto* reply = new commands::Reply(std::move(inv.reply));
    // The two null arguments give empty `as` and `a{sv}` arrays. With no answer within 5000 ms the
    // call fails and the page gets an error.
    g_dbus_connection_call(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susssasa{sv}i)", "Kestrune", 0u, "", title.c_str(), body.c_str(), nullptr,
                      nullptr, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer data) {
          std::unique_ptr<commands::Reply> r(static_cast<commands::Reply*>(data));
          GError* e = nullptr;
          GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &e);
          // The returned id is not kept, so a notification cannot be replaced or closed later.
          if (v) {
            g_variant_unref(v);
            (*r)(commands::Answer::success(nullptr));
          } else {
            (*r)(commands::Answer::failure(std::string("notification failed: ") +
                                           (e ? e->message : "unknown error")));
            g_clear_error(&e);
          }
        },
        reply);
    // Drops only our reference; the pending call holds its own on the connection.
    g_object_unref(bus);
  };
  return p;
}

}  // namespace kestrune::shell
