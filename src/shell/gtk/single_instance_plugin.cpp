/*
 * Lets one process per work directory run and passes later launches to it. At init the process
 * tries to take the instance socket: the winner watches it from the main loop and hands each
 * launch to the handler, the loser sends its arguments and directory and exits. Init, the watch
 * and release_single_instance share one State.
 */
#include <glib-unix.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "platform/platform.hpp"
#include "shell/gtk/plugins.hpp"

namespace kestrune::shell {

namespace {
struct State {
  App* app = nullptr;
  std::unique_ptr<InstanceGuard> guard;
  SecondInstanceHandler handler;
};
State& state() {
  // Never deleted, so the watch can use it until the process ends.
  static State* s = new State();
  return *s;
}

gboolean on_connection(gint, GIOCondition, gpointer) {
  State& s = state();
  if (!s.guard) return G_SOURCE_REMOVE;
  // Takes one launch per wake-up; while others wait, the descriptor stays readable and the main
  // loop calls again.
  if (auto launch = s.guard->accept_one()) {
    if (s.handler) s.handler(*s.app, launch->args, launch->cwd);
  }
  return G_SOURCE_CONTINUE;
}
}  // namespace

void release_single_instance() {
  if (state().guard) state().guard->release();
}

Plugin single_instance_plugin(SecondInstanceHandler on_second_instance) {
  Plugin p;
  p.name = "single-instance";
  p.init = [handler = std::move(on_second_instance)](App& app) {
    // One instance per work directory, so a separate data folder is a separate instance.
    std::string work_dir;
    try {
      work_dir = platform::app_data_dir();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kestrune: %s\n", e.what());
      _exit(1);
    }
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    std::string socket = instance_socket_path(work_dir, runtime_dir, ::getuid());
    State& s = state();
    s.app = &app;
    s.handler = handler;
    try {
      s.guard = InstanceGuard::try_acquire(socket);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kestrune: single-instance guard: %s\n", e.what());
      _exit(1);
    }
    // Null without an exception means another process holds the socket.
    if (!s.guard) {
      SecondLaunch launch;
      for (std::size_t i = 0; i < app.launch_args().size(); ++i)
        launch.args.push_back(app.launch_args()[i]);
      char cwd[PATH_MAX];
      if (::getcwd(cwd, sizeof cwd)) launch.cwd = cwd;
      bool ok = notify_running_instance(socket, launch, 5000);
      if (!ok)
        std::fprintf(stderr, "kestrune: another instance holds %s but did not answer\n",
                     socket.c_str());
      // _exit skips the stdio flush and the static destructors, so output is flushed by hand
      // first.
      std::fflush(nullptr);
      _exit(ok ? 0 : 1);
    }
    g_unix_fd_add(s.guard->fd(), G_IO_IN, on_connection, nullptr);
  };
  return p;
}

}  // namespace kestrune::shell
