// One synchronous command through the table: parse the page's argument text, run the
// handler, serialise the answer.
#include <future>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "commands.hpp"

namespace {

void BM_DispatchSyncCommand(benchmark::State& state) {
  auto ctx = std::make_shared<kestrune::commands::Context>();
  const std::string text = R"({"path":"/tmp"})";
  std::string out;
  for (auto _ : state) {
    auto args = nlohmann::json::parse(text);
    kestrune::commands::dispatch(
        ctx, "check_file_exists", args, [&out](kestrune::commands::Answer a) {
          out = a.value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        });
    benchmark::DoNotOptimize(out);
  }
}
// Target: median under 10 us.
BENCHMARK(BM_DispatchSyncCommand)->Repetitions(5)->DisplayAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
