// Ending the program with an exit code, and starting it afresh.
#include <glib.h>
#include <unistd.h>

#include "init_log.hpp"
#include "shell/gtk/plugins.hpp"

namespace kestrune::shell {

Plugin process_plugin() {
  Plugin p;
  p.name = "process";
  p.commands["exit"] = [](Invocation& inv) {
    int code = 0;
    if (inv.args.is_object() && inv.args.contains("code")) {
      const auto& c = inv.args["code"];
      if (!c.is_number_integer())
        throw std::runtime_error("invalid args `code`: expected an integer");
      code = c.get<int>();
    }
    answer_null(inv);
    inv.app.exit(code);
  };
  p.commands["relaunch"] = [](Invocation& inv) {
    // The new process must find the lock free, so give it up before starting it.
    release_single_instance();
    std::vector<std::string> args = inv.app.launch_args();
    std::vector<char*> argv;
    std::string self = "/proc/self/exe";
    argv.push_back(self.data());
    for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
    argv.push_back(nullptr);
    GError* err = nullptr;
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                       &err)) {
      std::string msg = std::string("relaunch failed: ") + (err ? err->message : "unknown error");
      g_clear_error(&err);
      throw std::runtime_error(msg);
    }
    answer_null(inv);
    inv.app.exit(0);
  };
  return p;
}

}  // namespace kestrune::shell
