// The program entry: the application built from our web-view layer, its plugins in their
// fixed order (shell/gtk/core_plugins.cpp), the setup hook and the command table.
#include <cstdlib>
#include <memory>

#include "commands.hpp"
#include "ffmpeg_runner.hpp"
#include "init_log.hpp"
#include "main.hpp"
#include "main_window.hpp"
#include "platform/platform.hpp"
#include "shell/bridge.hpp"
#include "shell/gtk/app.hpp"
#include "shell/gtk/plugins.hpp"
#include "shell/media_server.hpp"
#include "startup_trace.hpp"

namespace kestrune::generated {
// Written by the build from ui/dist.
std::span<const shell::Asset> assets();
}  // namespace kestrune::generated

namespace kestrune {

namespace {

shell::AppContext generate_context() {
  shell::AppContext ctx;
  ctx.config.identifier = platform::kIdentifier;
  ctx.config.product_name = "Kestrune";
  ctx.config.version = KESTRUNE_VERSION;
  shell::WindowDef main;
  main.label = main_window::kLabel;
  main.url = "index.html";
  main.title = "Kestrune";
  main.width = 1024;
  main.height = 768;
  main.min_width = 960;
  main.min_height = 600;
  main.visible = false;
  main.maximized = true;
  main.resizable = true;
  main.decorated = false;  // the page draws its own title bar here
  main.focus = true;
  ctx.config.windows.push_back(main);
  ctx.assets = generated::assets();
  return ctx;
}

void setup(shell::App& app, const std::string& program) {
  std::string work_dir = prepare(program);
  app.fs_scope().set_work_dir(work_dir);
  nlohmann::json& page = app.page_config();
  page["version"] = app.config().version;
  page["platform"] = "linux";
  // Lives as long as the program: the page plays its videos from here.
  static std::unique_ptr<shell::MediaServer> media;
  media = std::make_unique<shell::MediaServer>(app.fs_scope(), shell::kPageOrigin);
  page["mediaBase"] = media->base_url();
  startup_trace::stamp("media server started");
  if (startup_trace::enabled()) page["startupTrace"] = true;
  // Test runs make the page skip its show call, so that the watchdog has to act.
  if (const char* skip = std::getenv("KESTRUNE_TEST_SKIP_SHOW");
      skip && *skip && std::string(skip) != "0")
    page["skipShow"] = true;
  // Test runs that are not about updates or support keep the page from contacting the
  // maker's service at start (its answers would open dialogs over what a test drives).
  if (const char* skip = std::getenv("KESTRUNE_TEST_SKIP_STARTUP_CHECKS");
      skip && *skip && std::string(skip) != "0")
    page["skipStartupChecks"] = true;
  main_window::create(app);
}

}  // namespace

int main(int argc, char** argv) {
  std::string program = argc > 0 ? argv[0] : "kestrune";
  shell::Builder builder;
  for (shell::Plugin& p : shell::registered_plugins(main_window::on_second_instance))
    builder.plugin(std::move(p));
  builder
      .setup([program](shell::App& app) { setup(app, program); })
      // Jobs still running would leave half-written files under their final names.
      .on_exit([] { ffmpeg_runner::end_jobs_for_exit(); })
      .commands(commands::dispatch);
  return builder.run(generate_context, argc, argv);
}

}  // namespace kestrune

int main(int argc, char** argv) {
  return kestrune::main(argc, argv);
}
