// File, folder and message dialogs. Whatever the user picks becomes readable for the page.
#include <cctype>

#include "shell/gtk/plugins.hpp"
#include "shell/gtk/window.hpp"

namespace kestrune::shell {

namespace {

// Carried as the signal's user data: the open command fills it on the heap and gives it up at
// g_signal_connect, and on_file_response takes it back and frees it. The handler can therefore run
// only once per dialog.
struct Pending {
  App* app;
  commands::Reply reply;
  bool multiple = false;
  bool directory = false;
};

// Malformed entries are skipped, not reported: a filter that is no object is dropped, and an
// extension that is no string leaves the rest of its filter intact. The chooser takes over each
// new filter, so nothing is freed here.
void add_filters(GtkFileChooser* chooser, const nlohmann::json& args) {
  auto it = args.find("filters");
  if (it == args.end() || !it->is_array()) return;
  for (const auto& f : *it) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    if (f.contains("name") && f["name"].is_string())
      gtk_file_filter_set_name(filter, f["name"].get_ref<const std::string&>().c_str());
    if (f.contains("extensions") && f["extensions"].is_array()) {
      for (const auto& e : f["extensions"]) {
        if (!e.is_string()) continue;
        std::string ext = e.get<std::string>();
        std::string pattern = "*." + ext;
        // "*" stands for every file; the joined form "*.*" would hide names without a dot.
        if (ext == "*") pattern = "*";
        // Match both cases: a filter of "mp4" should also show "CLIP.MP4".
        std::string ci;
        // Letters become a two-character set and the rest is copied: "mp4" gives "*.mp4" and then
        // "*.[mM][pP]4". The casts to unsigned char matter, since a negative char is undefined
        // input for the cctype calls.
        for (char c : pattern) {
          if (std::isalpha(static_cast<unsigned char>(c))) {
            ci += '[';
            ci += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            ci += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            ci += ']';
          } else {
            ci += c;
          }
        }
        gtk_file_filter_add_pattern(filter, ci.c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// Runs once the user closes the dialog. A response other than ACCEPT leaves the result null and
// still answers with success, so the page sees a cancel as a value and not as an error.
void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  commands::Value result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    // Both the list and its strings belong to us; each path is copied into a std::string before
    // g_slist_free_full releases them.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    commands::Value list = commands::Value::array();
    for (GSList* l = files; l; l = l->next) {
      std::string path = static_cast<char*>(l->data);
      // A picked folder opens everything below it for reading, a picked file only itself. The
      // grant comes before the reply, so the page can read the path as soon as it learns it.
      if (p->directory)
        p->app->fs_scope().allow_read_tree(path);
      else
        p->app->fs_scope().allow_read_file(path);
      list.push_back(path);
    }
    g_slist_free_full(files, g_free);
    // With multiple set the page gets a list even for one pick; without it, the bare path. An
    // accepted dialog that yields no filename answers null.
    if (p->multiple)
      result = std::move(list);
    else if (!list.empty())
      result = list[0];
  }
  g_object_unref(dialog);
  p->reply(commands::Answer::success(std::move(result)));
}

// An unknown kind falls back to info, whereas an unknown `buttons` value is an error.
GtkMessageType message_type(const std::string& kind) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

}  // namespace

Plugin dialog_plugin() {
  Plugin p;
  p.name = "dialog";
  // {multiple, directory, filters: [{name, extensions}], title, defaultPath}: a path, a list
  // of paths (multiple) or null when cancelled.
  p.commands["open"] = [](Invocation& inv) {
    // Held by a unique_ptr until the signal is connected, so an exception while the arguments are
    // read frees it.
    auto pending = std::make_unique<Pending>();
    pending->app = &inv.app;
    pending->multiple = plugin_args::flag(inv.args, "multiple", false);
    pending->directory = plugin_args::flag(inv.args, "directory", false);
    std::string title = plugin_args::optional_string(inv.args, "title")
                            .value_or(pending->directory ? "Choose a folder" : "Open");
    auto default_dir =
        plugin_args::optional_path(inv.args, "defaultPath");  // before the dialog exists
    // A native chooser is not a widget, and no toplevel list keeps it alive: the reference
    // returned here does, until on_file_response drops it.
    GtkFileChooserNative* d = gtk_file_chooser_native_new(
        title.c_str(), inv.window ? inv.window->gtk() : nullptr,
        pending->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(d), pending->multiple);
    if (default_dir) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), default_dir->c_str());
    if (inv.args.is_object()) add_filters(GTK_FILE_CHOOSER(d), inv.args);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
    // Moved only after the arguments are read, so an exception above leaves inv.reply untouched.
    pending->reply = std::move(inv.reply);
    // The command returns right after showing the dialog; from here on_file_response owns the
    // pending state and sends the answer.
    g_signal_connect(d, "response", G_CALLBACK(on_file_response), pending.release());
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
  };
  // {message, title, kind: info|warning|error, buttons: Ok|OkCancel|YesNo}: true for Ok/Yes.
  p.commands["message"] = [](Invocation& inv) {
    std::string message = plugin_args::string(inv.args, "message");
    std::string title = plugin_args::optional_string(inv.args, "title").value_or("");
    std::string kind = plugin_args::optional_string(inv.args, "kind").value_or("info");
    std::string buttons = plugin_args::optional_string(inv.args, "buttons").value_or("Ok");
    GtkButtonsType b = buttons == "YesNo"      ? GTK_BUTTONS_YES_NO
                       : buttons == "OkCancel" ? GTK_BUTTONS_OK_CANCEL
                                               : GTK_BUTTONS_OK;
    // The choice above maps an unknown value to a plain OK; this check rejects it before any
    // widget exists.
    if (buttons != "YesNo" && buttons != "OkCancel" && buttons != "Ok")
      throw std::runtime_error(
          "invalid args `buttons`: expected \"Ok\", \"OkCancel\" or \"YesNo\"");
    // The text goes through "%s" so that a percent sign in the page's message is not read as a
    // format.
    GtkWidget* d =
        gtk_message_dialog_new(inv.window ? inv.window->gtk() : nullptr, GTK_DIALOG_MODAL,
                               message_type(kind), b, "%s", message.c_str());
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(d), title.c_str());
    auto* reply = new commands::Reply(std::move(inv.reply));
    // No, Cancel and closing the window all give a response other than YES or OK, and so answer
    // false. The unique_ptr frees the Reply allocated above.
    g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dlg, gint response, gpointer data) {
                       std::unique_ptr<commands::Reply> r(static_cast<commands::Reply*>(data));
                       gtk_widget_destroy(GTK_WIDGET(dlg));
                       (*r)(commands::Answer::success(response == GTK_RESPONSE_YES ||
                                                      response == GTK_RESPONSE_OK));
                     }),
                     reply);
    gtk_widget_show(d);
  };
  return p;
}

}  // namespace kestrune::shell
