// What the native side adds to one FFmpeg job, through the real command table:
//   start: execute_ffmpeg received -> the child runs (exec done);
//   exit:  the child's last instruction -> the answer is handed back.
// Target: median under 5 ms each.
//
// The child is this very program started under the name "ffmpeg": it writes the monotonic
// clock into a file just before it exits, so the exit interval needs no guess about when
// the process ended.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <atomic>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "ffmpeg_runner.hpp"
#include "main.hpp"

namespace {
namespace fs = std::filesystem;

std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The stand-in FFmpeg: progress to standard output, then the exit stamp, then exit.
int fake_ffmpeg() {
  std::fputs("out_time_us=500000\nprogress=end\n", stdout);
  std::fflush(stdout);
  const char* stamp = std::getenv("KESTRUNE_BENCH_EXIT_STAMP");
  std::int64_t now = monotonic_ns();
  if (stamp) {
    if (FILE* f = std::fopen(stamp, "w")) {
      std::fprintf(f, "%lld\n", static_cast<long long>(now));
      std::fclose(f);
    }
  }
  _exit(0);
}

struct Setup {
  fs::path home;
  fs::path stamp;
  nlohmann::json request;

  Setup() {
    char tmpl[] = "/tmp/kestrune-overhead-XXXXXX";
    home = mkdtemp(tmpl);
    setenv("XDG_DATA_HOME", home.c_str(), 1);
    std::string work = kestrune::prepare("job_overhead_bench");  // logging, PATH, folders
    fs::create_directories(fs::path(work) / "ffmpeg" / "bin");
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), fs::path(work) / "ffmpeg" / "bin" / "ffmpeg");
    stamp = home / "exit.stamp";
    setenv("KESTRUNE_BENCH_EXIT_STAMP", stamp.c_str(), 1);
    request = {{"video",
                {{"path", (home / "in.mp4").string()},
                 {"streams", {{{"codec_type", "video"}, {"coded_width", 1280}, {"coded_height", 720}}}},
                 {"format", {{"duration", 1}}}}},
               {"isPreview", false},
               {"outputPath", (home / "out.mp4").string()},
               {"options", nlohmann::json::object()}};
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_JobOverhead(benchmark::State& state, bool with_options) {
  static Setup setup;
  nlohmann::json request = setup.request;
  if (with_options) {
    request["options"] = {{"videoSpeedOptions", {{"adjustSpeed", true}, {"speedMin", 1}, {"speedMax", 1}}},
                          {"videoEffectsOptions",
                           {{"videoFadeEffect", true},
                            {"fadeInDurationMin", 0.1},
                            {"fadeInDurationMax", 0.1},
                            {"fadeOutDurationMin", 0.1},
                            {"fadeOutDurationMax", 0.1}}},
                          {"metadataOptions", {{"metadataMode", "remove"}}}};
  }
  auto ctx = std::make_shared<kestrune::commands::Context>();
  ctx->emit = [](const std::string&, const nlohmann::json&) {};

  std::atomic<std::int64_t> spawned{0};
  kestrune::ffmpeg_runner::after_spawn = [&spawned](std::uint32_t) { spawned = monotonic_ns(); };
  std::vector<double> start_ms, exit_ms;
  for (auto _ : state) {
    nlohmann::json args = {{"requestData", request}, {"jobId", "bench"}};
    std::promise<std::int64_t> done;
    auto answered = done.get_future();
    const std::int64_t received = monotonic_ns();
    kestrune::commands::dispatch(ctx, "execute_ffmpeg", args, [&done](kestrune::commands::Answer a) {
      std::int64_t at = monotonic_ns();
      if (!a.ok || a.value["code"] != 0) std::fprintf(stderr, "job failed: %s\n", a.error.c_str());
      done.set_value(at);
    });
    const std::int64_t answer = answered.get();
    long long exited = 0;
    std::ifstream(setup.stamp) >> exited;
    start_ms.push_back((spawned.load() - received) / 1e6);
    exit_ms.push_back((answer - exited) / 1e6);
    state.SetIterationTime((answer - received) / 1e9);
  }
  kestrune::ffmpeg_runner::after_spawn = nullptr;
  state.counters["start_median_ms"] = median(start_ms);
  state.counters["exit_median_ms"] = median(exit_ms);
  state.counters["start_max_ms"] = *std::max_element(start_ms.begin(), start_ms.end());
  state.counters["exit_max_ms"] = *std::max_element(exit_ms.begin(), exit_ms.end());
}

// No options: two usage rows written after the exit. With options: one more row each.
BENCHMARK_CAPTURE(BM_JobOverhead, plain_job, false)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JobOverhead, job_with_three_options, true)
    ->Iterations(100)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (fs::path(argv[0]).filename() == "ffmpeg") return fake_ffmpeg();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  _exit(0);  // runtime threads may still be parked in the io_context
}
