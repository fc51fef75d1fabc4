// kestrune-invoke COMMAND [ARGS-JSON]: runs the program's setup without a window, sends one
// command through the real command table and prints each event and the answer as JSON lines.
// ARGS-JSON "-" reads the arguments from standard input (for texts longer than one argument
// may be).
#include <unistd.h>

#include <cstdio>
#include <future>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "json_args.hpp"
#include "main.hpp"

namespace {

std::mutex out_lock;

void print_line(const nlohmann::ordered_json& line) {
  std::lock_guard g(out_lock);
  std::string text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int usage(const char* why) {
  std::fprintf(stderr, "kestrune-invoke: %s\nusage: kestrune-invoke COMMAND [ARGS-JSON | -]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) return usage("expected a command name and at most one JSON argument");
  nlohmann::json args = nlohmann::json::object();
  if (argc == 3) {
    std::string text = argv[2];
    if (text == "-") text.assign(std::istreambuf_iterator<char>(std::cin), {});
    // The same bound as for the page's messages, checked before anything is built.
    if (kestrune::json_args::nests_deeper_than(text)) {
      nlohmann::ordered_json line;
      line["err"] = "the arguments nest deeper than " +
                    std::to_string(kestrune::json_args::kMaxDepth) + " levels";
      print_line(line);
      return 0;
    }
    try {
      args = nlohmann::json::parse(text);
    } catch (const std::exception& e) {
      return usage(("ARGS-JSON does not parse: " + std::string(e.what())).c_str());
    }
  }
  try {
    kestrune::prepare(argv[0]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestrune-invoke: setup failed: %s\n", e.what());
    return 1;
  }

  auto ctx = std::make_shared<kestrune::commands::Context>();
  ctx->emit = [](const std::string& name, const nlohmann::ordered_json& payload) {
    nlohmann::ordered_json line;
    line["event"] = name;
    line["payload"] = payload;
    print_line(line);
  };
  std::promise<kestrune::commands::Answer> done;
  auto answered = done.get_future();
  kestrune::commands::dispatch(
      ctx, argv[1], args, [&done](kestrune::commands::Answer a) { done.set_value(std::move(a)); });
  kestrune::commands::Answer a = answered.get();
  nlohmann::ordered_json line;
  if (a.ok)
    line["ok"] = std::move(a.value);
  else
    line["err"] = a.error;
  print_line(line);
  // Tasks still running (none should be) must not hold the exit.
  std::fflush(nullptr);
  _exit(0);
}
