// What the native side adds to one FFmpeg job, through the real command table:
//   start: execute_ffmpeg received -> the child runs (exec done);
//   exit:  the child has ended (its pidfd reports it) -> the answer is handed back.
// Target: median under 5 ms each.
//
// The child is this very program started under the name "ffmpeg". It also writes the
// monotonic clock into a file just before it exits, which gives the exit interval with the
// kernel's teardown of the child included.
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "ffmpeg_runner.hpp"
#include "main.hpp"
#include "telemetry.hpp"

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
    fs::create_symlink(fs::read_symlink("/proc/self/exe"),
                       fs::path(work) / "ffmpeg" / "bin" / "ffmpeg");
    stamp = home / "exit.stamp";
    setenv("KESTRUNE_BENCH_EXIT_STAMP", stamp.c_str(), 1);
    request = {
        {"video",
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

std::unique_ptr<Setup> g_setup;

void BM_JobOverhead(benchmark::State& state, bool with_options, bool statistics_off = false) {
  if (!g_setup) g_setup = std::make_unique<Setup>();
  Setup& setup = *g_setup;
  kestrune::telemetry::OPT_OUT = statistics_off;
  nlohmann::json request = setup.request;
  if (with_options) {
    request["options"] = {
        {"videoSpeedOptions", {{"adjustSpeed", true}, {"speedMin", 1}, {"speedMax", 1}}},
        {"videoEffectsOptions",
         {{"videoFadeEffect", true},
          {"fadeInDurationMin", 0.1},
          {"fadeInDurationMax", 0.1},
          {"fadeOutDurationMin", 0.1},
          {"fadeOutDurationMax", 0.1}}},
        {"metadataOptions", {{"metadataMode", "remove"}}}};
  }
  auto ctx = std::make_shared<kestrune::commands::Context>();
  ctx->emit = [](const std::string&, const kestrune::commands::Value&) {};

  // The exit as the kernel reports it: a watcher thread on its own pidfd of the child.
  std::atomic<std::int64_t> spawned{0};
  std::atomic<std::int64_t> ended{0};
  std::thread watcher;
  kestrune::ffmpeg_runner::after_spawn = [&](std::uint32_t pid) {
    spawned = monotonic_ns();
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    watcher = std::thread([fd, &ended] {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, -1);
      ended = monotonic_ns();
      ::close(fd);
    });
  };
  std::vector<double> start_ms, exit_ms, last_instruction_ms;
  for (auto _ : state) {
    nlohmann::json args = {{"requestData", request}, {"jobId", "bench"}};
    std::promise<std::int64_t> done;
    auto answered = done.get_future();
    const std::int64_t received = monotonic_ns();
    kestrune::commands::dispatch(ctx, "execute_ffmpeg", args,
                                 [&done](kestrune::commands::Answer a) {
                                   std::int64_t at = monotonic_ns();
                                   if (!a.ok || a.value["code"] != 0)
                                     std::fprintf(stderr, "job failed: %s\n", a.error.c_str());
                                   done.set_value(at);
                                 });
    const std::int64_t answer = answered.get();
    watcher.join();
    long long last = 0;
    std::ifstream(setup.stamp) >> last;
    start_ms.push_back((spawned.load() - received) / 1e6);
    exit_ms.push_back((answer - ended.load()) / 1e6);
    last_instruction_ms.push_back((answer - last) / 1e6);
    state.SetIterationTime((answer - received) / 1e9);
  }
  kestrune::ffmpeg_runner::after_spawn = nullptr;
  kestrune::telemetry::OPT_OUT = false;
  state.counters["start_median_ms"] = median(start_ms);
  state.counters["exit_median_ms"] = median(exit_ms);
  // From the child's last instruction: adds the kernel's teardown of the child process.
  state.counters["exit_incl_teardown_median_ms"] = median(last_instruction_ms);
  state.counters["start_max_ms"] = *std::max_element(start_ms.begin(), start_ms.end());
  state.counters["exit_max_ms"] = *std::max_element(exit_ms.begin(), exit_ms.end());
}

// After the exit a job's usage counters are written in one flushed rewrite of
// telemetry.json, however many option tags it has. With usage statistics off nothing is
// written.
BENCHMARK_CAPTURE(BM_JobOverhead, plain_job, false)
    ->Iterations(100)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JobOverhead, job_with_three_options, true)
    ->Iterations(100)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JobOverhead, plain_job_statistics_off, false, true)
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
  g_setup.reset();
  std::fflush(nullptr);
  _exit(0);  // runtime threads may still be parked in the io_context
}
