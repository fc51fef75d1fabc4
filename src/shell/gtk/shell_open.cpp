// Opening a web address or a local file in the desktop's default handler; no shell runs.
#include <gio/gio.h>

#include "init_log.hpp"
#include "platform/platform.hpp"
#include "shell/gtk/plugins.hpp"

namespace kestrune::shell {

Plugin shell_plugin() {
  Plugin p;
  p.name = "shell";
  p.commands["open"] = [](Invocation& inv) {
    std::string target = plugin_args::path(inv.args, "path");
    bool web = target.rfind("https://", 0) == 0 || target.rfind("http://", 0) == 0 ||
               target.rfind("mailto:", 0) == 0;
    // A failure is logged here too: the page may not be there to report it.
    if (web) {
      GError* err = nullptr;
      if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &err)) {
        std::string msg =
            std::string("cannot open ") + target + ": " + (err ? err->message : "unknown error");
        g_clear_error(&err);
        KLOG_WARN("{}", msg);
        throw std::runtime_error(msg);
      }
    } else if (!target.empty() && target.front() == '/') {
      std::string why;
      if (!platform::open_with_default_handler(target, &why)) {
        std::string msg = "cannot open " + target + ": " + why;
        KLOG_WARN("{}", msg);
        throw std::runtime_error(msg);
      }
    } else {
      throw std::runtime_error(
          "invalid args `path`: expected an http, https or mailto address or an absolute path");
    }
    answer_null(inv);
  };
  return p;
}

}  // namespace kestrune::shell
