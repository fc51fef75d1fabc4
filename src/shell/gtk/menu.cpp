// Native pop-up menus for the page: built from items, shown at a point of the page, and
// kept until the page releases them. The answer of a pop-up is the id of the chosen item.
#include <map>
#include <memory>

#include "shell/gtk/plugins.hpp"
#include "shell/gtk/window.hpp"

namespace kestrune::shell {

namespace {

struct Menu {
  GtkWidget* menu = nullptr;  // owned: a floating ref sunk on creation
  std::string chosen;
  bool has_choice = false;
  std::unique_ptr<commands::Reply> pending;  // the open pop-up's answer
};

// Main thread only, like every GTK call.
std::map<std::int64_t, std::unique_ptr<Menu>>& menus() {
  static std::map<std::int64_t, std::unique_ptr<Menu>> m;
  return m;
}
std::int64_t next_id = 1;

std::int64_t menu_id(const nlohmann::json& args) {
  auto it = args.is_object() ? args.find("rid") : args.end();
  if (!args.is_object() || it == args.end() || !it->is_number_integer())
    throw std::runtime_error("invalid args `rid`: expected a menu id");
  std::int64_t id = it->get<std::int64_t>();
  if (!menus().contains(id)) throw std::runtime_error("menu not found");
  return id;
}

void answer_pending(Menu& m) {
  if (!m.pending) return;
  auto reply = std::move(m.pending);
  (*reply)(commands::Answer::success(m.has_choice ? commands::Value(m.chosen)
                                                  : commands::Value(nullptr)));
}

GtkWidget* build(Menu& owner, const nlohmann::json& items) {
  if (!items.is_array()) throw std::runtime_error("invalid args `items`: expected a list");
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    if (plugin_args::flag(item, "separator", false)) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      continue;
    }
    std::string id = plugin_args::string(item, "id");
    std::string text = plugin_args::string(item, "text");
    GtkWidget* mi = gtk_menu_item_new_with_label(text.c_str());
    gtk_widget_set_sensitive(mi, plugin_args::flag(item, "enabled", true));
    if (auto accel = plugin_args::optional_string(item, "accelerator")) {
      guint key = 0;
      GdkModifierType mods{};
      gtk_accelerator_parse(accel->c_str(), &key, &mods);
      if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(mi)); key && GTK_IS_ACCEL_LABEL(label))
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
    }
    g_object_set_data_full(G_OBJECT(mi), "kestrune-id", g_strdup(id.c_str()), g_free);
    g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer data) {
                       auto* m = static_cast<Menu*>(data);
                       m->chosen =
                           static_cast<const char*>(g_object_get_data(G_OBJECT(w), "kestrune-id"));
                       m->has_choice = true;
                     }),
                     &owner);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
  }
  gtk_widget_show_all(menu);
  // The menu closes before the chosen item activates, so answer once both have happened.
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell*, gpointer data) {
                     g_idle_add(
                         +[](gpointer d) -> gboolean {
                           answer_pending(*static_cast<Menu*>(d));
                           return G_SOURCE_REMOVE;
                         },
                         data);
                   }),
                   &owner);
  return menu;
}

void release(std::int64_t id) {
  auto it = menus().find(id);
  if (it == menus().end()) return;
  Menu& m = *it->second;
  answer_pending(m);
  gtk_widget_destroy(m.menu);
  g_object_unref(m.menu);
  // An idle answer may still be queued with this menu: let it run on an empty shell.
  g_idle_add(
      +[](gpointer d) -> gboolean {
        delete static_cast<Menu*>(d);
        return G_SOURCE_REMOVE;
      },
      it->second.release());
  menus().erase(it);
}

}  // namespace

Plugin menu_plugin() {
  Plugin p;
  p.name = "menu";
  // {items: [{id, text, enabled, accelerator} | {separator: true}]} -> the menu's id.
  p.commands["create"] = [](Invocation& inv) {
    auto m = std::make_unique<Menu>();
    auto it = inv.args.is_object() ? inv.args.find("items") : inv.args.end();
    if (it == inv.args.end())
      throw std::runtime_error("invalid args `items`: missing required key items");
    m->menu = build(*m, *it);
    g_object_ref_sink(m->menu);
    std::int64_t id = next_id++;
    menus()[id] = std::move(m);
    answer(inv, id);
  };
  // {rid, x, y}: shows the menu at that point of the page (else at the pointer) and
  // answers, once it closes, the chosen item's id or null.
  p.commands["popup"] = [](Invocation& inv) {
    Menu& m = *menus().at(menu_id(inv.args));
    if (m.pending) throw std::runtime_error("the menu is already open");
    m.has_choice = false;
    m.chosen.clear();
    auto x = inv.args.find("x");
    auto y = inv.args.find("y");
    GdkWindow* at = inv.window ? gtk_widget_get_window(GTK_WIDGET(inv.window->view())) : nullptr;
    if (at && x != inv.args.end() && y != inv.args.end() && x->is_number() && y->is_number()) {
      GdkRectangle r{static_cast<int>(x->get<double>()), static_cast<int>(y->get<double>()), 1, 1};
      gtk_menu_popup_at_rect(GTK_MENU(m.menu), at, &r, GDK_GRAVITY_NORTH_WEST,
                             GDK_GRAVITY_NORTH_WEST, nullptr);
    } else {
      gtk_menu_popup_at_pointer(GTK_MENU(m.menu), nullptr);
    }
    if (!gtk_widget_get_visible(m.menu)) throw std::runtime_error("the menu could not be shown");
    m.pending = std::make_unique<commands::Reply>(std::move(inv.reply));
  };
  p.commands["release"] = [](Invocation& inv) {
    release(menu_id(inv.args));
    answer_null(inv);
  };
  return p;
}

}  // namespace kestrune::shell
