// Running FFmpeg jobs: one attempt with live progress, the job command with its encoder
// choice and CPU retry, stopping a batch and hardware encoder detection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "command_types.hpp"
#include "ffmpeg_builder.hpp"

namespace kestrune::ffmpeg_runner {

namespace asio = boost::asio;

// ---- One attempt ----------------------------------------------------------------------

// The current batch; stop_ffmpeg advances it so jobs of older batches do not start.
extern std::atomic<std::uint64_t> BATCH_TOKEN;

// Progress events go out at most this often per attempt (plus the final 1.0).
inline constexpr std::chrono::milliseconds kProgressInterval{300};
// How much of FFmpeg's error output travels back in a result.
inline constexpr std::size_t kStderrTail = 8192;

struct FFmpegResult {
  std::int32_t code = 0;  // exit code; -1 for a signal or a job that never started
  std::string out;        // "stdout": always empty, standard output carries progress only
  std::string err;        // "stderr": the last kStderrTail bytes of the error output
  std::string encoder;
  bool stopped = false;  // the user stopped the batch while (or before) this ran
  bool started = false;  // a child was started for it (not part of the answer)
  bool operator==(const FFmpegResult&) const = default;
};

// {code, stdout, stderr, encoder, stopped} in that order.
commands::Value to_json(const FFmpegResult& r);

// An attempt that ended without a result; what() is the text the page gets. `started`: a
// child had been started (its output may be half-written).
struct RunError : std::runtime_error {
  explicit RunError(const std::string& what, bool started_child = false)
      : std::runtime_error(what), started(started_child) {}
  bool started;
};

// The microseconds of an "out_time_us=N" or "out_time_ms=N" progress line (both carry
// microseconds), or none.
std::optional<std::int64_t> progress_micros(std::string_view line);

// The last at most `n` bytes of UTF-8 text, starting on a character boundary.
std::string tail(std::string_view text, std::size_t n);

// RUNNING_FFMPEG: the process ids of job children between their start and the end of the
// wait for them.
void track_ffmpeg(std::uint32_t pid, bool running);
std::vector<std::uint32_t> running_ffmpeg();

// Force-kills one process with the system command `kill -9`, waiting for it.
void kill_pid(std::uint32_t pid);

// Advances BATCH_TOKEN, then kills every tracked process (the command stop_ffmpeg).
void stop_ffmpeg();

// One attempt with an argument list already built: "-progress pipe:1 -nostats" in front,
// started as "ffmpeg" through PATH. Progress goes to `ctx` as FFMPEG_PROGRESS when a job id
// is given. Throws RunError when FFmpeg cannot be started or waited for.
asio::awaitable<FFmpegResult> run_args(commands::ContextPtr ctx, std::vector<std::string> args,
                                       double duration, std::string encoder,
                                       std::optional<std::string> job_id,
                                       std::uint64_t batch_token);

// build_ffmpeg_args, then run_args. Throws RunError with the builder's text as well.
asio::awaitable<FFmpegResult> run_once(commands::ContextPtr ctx,
                                       ffmpeg_builder::PrepareFFmpegRequest request,
                                       std::string encoder, std::optional<std::string> job_id,
                                       std::uint64_t batch_token);

// run_once, recording a failure row for an error or an unstopped failed run.
asio::awaitable<FFmpegResult> run_checked(commands::ContextPtr ctx,
                                          ffmpeg_builder::PrepareFFmpegRequest request,
                                          std::string encoder, std::optional<std::string> job_id,
                                          std::uint64_t batch_token, std::string mode,
                                          bool retried);

// ---- The job command ------------------------------------------------------------------

// A hardware encoder with this many consecutive failures is no longer chosen.
inline constexpr std::uint32_t kRetireAfter = 3;

std::uint32_t encoder_failures(const std::string& name);
void record_encoder_result(const std::string& name, bool ok);
void record_outcome(const ffmpeg_builder::PrepareFFmpegRequest& request, std::string_view mode,
                    std::string_view encoder, bool ok);

// The encoder a request's "encoder" text selects ("" / "cpu" / "libx264" without detection).
asio::awaitable<std::string> choose_encoder(std::string requested);

// The command execute_ffmpeg; a missing batch token means the current one.
asio::awaitable<commands::Value> execute_ffmpeg(commands::ContextPtr ctx,
                                                nlohmann::json request_data,
                                                std::optional<std::string> job_id,
                                                std::optional<std::uint64_t> batch_token);

// ---- Unfinished outputs -----------------------------------------------------------------
// A job's output file that was not there before the job is kept only when the job succeeds:
// a stopped, killed or failed job, and a job still running when the program ends, leaves no
// file under that name. A file that existed before the job is never touched.

// How long the program's exit waits for stopped jobs to clean up after themselves.
inline constexpr std::chrono::milliseconds kExitBound{3000};

// Removes an unfinished output; a missing file is fine, any other failure is logged.
void remove_unfinished_output(const std::string& path);

// The outputs of running jobs that did not exist before them.
std::vector<std::string> unfinished_outputs();

// For the program's exit paths: no job starts a child from now on, every running job is
// stopped (stop_ffmpeg), and once the jobs have ended, or after `bound`, the outputs of
// those still running are removed. Returns when that is done.
void end_jobs_for_exit(std::chrono::milliseconds bound = kExitBound);
// Undoes end_jobs_for_exit when the process goes on after all (a relaunch that failed).
void resume_jobs();

// ---- Hardware encoders ----------------------------------------------------------------

// The hardware encoders that are tried, in order.
const std::vector<std::string>& candidate_encoders();

// How long one test encode may take before it is killed.
inline constexpr std::chrono::milliseconds kProbeBound{20'000};

// One test encode of five black frames; true when FFmpeg exits with 0 within `bound`.
asio::awaitable<bool> probe_encoder(std::string name,
                                    std::chrono::milliseconds bound = kProbeBound);
// Every candidate that passes, in order; logs the list.
asio::awaitable<std::vector<std::string>> hardware_encoders(
    std::chrono::milliseconds bound = kProbeBound);

// HARDWARE_ENCODERS: probed once per process by the first caller, awaited by the others.
asio::awaitable<std::vector<std::string>> usable_hardware_encoders();

// The command detect_encoders.
asio::awaitable<commands::Value> detect_encoders();

// ---- Seams for tests --------------------------------------------------------------------

// Unsets HARDWARE_ENCODERS and empties ENCODER_FAILURES.
void reset_encoder_state();
// The bound usable_hardware_encoders probes with (kProbeBound unless changed).
void set_probe_bound(std::chrono::milliseconds bound);
// Called right after a job's child started, before it is tracked (null: nothing). Set it
// only while no job runs.
extern std::function<void(std::uint32_t pid)> after_spawn;

}  // namespace kestrune::ffmpeg_runner
