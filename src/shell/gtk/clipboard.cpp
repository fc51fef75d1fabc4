/*
 * Lets the page write and read the system clipboard as text; writing answers at once, reading when
 * GTK delivers the text.
 */
#include "shell/gtk/plugins.hpp"
#include "shell/gtk/window.hpp"

namespace kestrune::shell {

Plugin clipboard_plugin() {
  Plugin p;
  p.name = "clipboard";
  p.commands["write_text"] = [](Invocation& inv) {
    std::string text = plugin_args::string(inv.args, "text");
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                           static_cast<gint>(text.size()));
    answer_null(inv);
  };
  // The text on the clipboard, or null when it holds none.
  p.commands["read_text"] = [](Invocation& inv) {
    // The text may arrive after this handler has returned and inv is gone, so the reply moves to
    // the heap; the callback takes ownership and frees it after answering.
    auto* reply = new commands::Reply(std::move(inv.reply));
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        +[](GtkClipboard*, const gchar* text, gpointer data) {
          std::unique_ptr<commands::Reply> r(static_cast<commands::Reply*>(data));
          (*r)(commands::Answer::success(text ? commands::Value(text) : commands::Value(nullptr)));
        },
        reply);
  };
  return p;
}

}  // namespace kestrune::shell
