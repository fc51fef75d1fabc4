/*
 * Runs FFmpeg jobs as child processes and reads media descriptions from ffprobe, all in
 * coroutines. execute_ffmpeg parses the request, chooses an encoder, claims the output path and
 * goes through run_attempts, run_checked and run_once down to run_args, which spawns the child; a
 * failed hardware attempt is repeated once on libx264. Stopping rests on BATCH_TOKEN: a job keeps
 * the value it began with, and a different value later tells it that a stop came in between.
 * Tracked pids, claimed outputs and failure counts are shared by the jobs, each under its own
 * mutex.
 */
#include "ffmpeg_runner.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <tuple>
#include <variant>

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async_once.hpp"
#include "child_process.hpp"
#include "init_log.hpp"
#include "main.hpp"
#include "numfmt.hpp"
#include "telemetry.hpp"
#include "text.hpp"
#include "unicode_space.hpp"

namespace kestrune::ffmpeg_runner {

using namespace boost::asio::experimental::awaitable_operators;
using child_process::Child;
using child_process::ExitStatus;
using ffmpeg_builder::PrepareFFmpegRequest;

// Grows by one with each stop_ffmpeg. Jobs compare it for equality with the value they hold, so a
// stop also reaches jobs that have no child yet.
std::atomic<std::uint64_t> BATCH_TOKEN{1};
// When set, called with a new child's pid before that pid enters the running set.
std::function<void(std::uint32_t)> after_spawn;

namespace {

// RUNNING_FFMPEG
std::mutex running_mutex;
std::set<std::uint32_t> running;

// Outputs of running jobs that were not there before them (one entry a job), and whether
// the program is ending, after which no job starts.
std::mutex outputs_mutex;
// Notified after an entry leaves outputs; end_jobs_for_exit waits on it for the set to become
// empty.
std::condition_variable outputs_changed;
// A multiset because two jobs may claim the same path, and the end of one must not drop the
// other's entry.
std::multiset<std::string> outputs;
bool closing = false;

// ENCODER_FAILURES
std::mutex failures_mutex;
// Failures in a row by encoder name. A success erases the entry, so a missing name means zero.
std::map<std::string, std::uint32_t> failures;

AsyncOnce<std::vector<std::string>> HARDWARE_ENCODERS;
std::atomic<std::chrono::milliseconds::rep> probe_bound_ms{kProbeBound.count()};

// ["a", "b"]: how argument lists appear in the log.
std::string debug_list(const std::vector<std::string>& items, std::size_t from = 0) {
  std::string s = "[";
  for (std::size_t i = from; i < items.size(); ++i) {
    if (i > from) s += ", ";
    s += text::debug_quote(items[i]);
  }
  return s + "]";
}

// Both casts are needed: boost::system::system_error does not derive from std::system_error. Other
// exceptions keep their own text.
std::string system_error_text(const std::exception& e) {
  if (auto* s = dynamic_cast<const std::system_error*>(&e)) return text::os_error(s->code().value());
  if (auto* b = dynamic_cast<const boost::system::system_error*>(&e)) return text::os_error(b->code().value());
  return e.what();
}

// The started flag travels inside the RunError up to execute_ffmpeg, where it decides whether a
// file at the output path may be removed.
[[noreturn]] void fail_execute(const std::exception& e, bool started) {
  std::string msg = "Failed to execute FFmpeg: " + system_error_text(e);
  KLOG_ERROR("{}", msg);
  throw RunError(msg, started);
}

// Takes a job's pid out of RUNNING_FFMPEG exactly once: after the child ended (while it is
// still a zombie, so the id cannot have been reused), or on any way out of the attempt.
struct Tracking {
  std::uint32_t pid;
  bool active = true;
  explicit Tracking(std::uint32_t p) : pid(p) { track_ffmpeg(pid, true); }
  Tracking(const Tracking&) = delete;
  Tracking& operator=(const Tracking&) = delete;
  void stop() {
    // follow calls stop before it reaps the child, and the destructor calls it again later. By
    // then the system may have given the same pid to another job's child, and a second erase would
    // untrack that one.
    if (active) track_ffmpeg(pid, false);
    active = false;
  }
  ~Tracking() { stop(); }
};

// One job's hold on its output path, from before its first child to its answer.
class JobOutput {
 public:
  JobOutput() = default;
  JobOutput(const JobOutput&) = delete;
  JobOutput& operator=(const JobOutput&) = delete;
  ~JobOutput() { release(); }

  // False when the program is ending: the job must not start then.
  bool claim(const std::string& path) {
    struct stat st {};
    // Whatever is there already, or cannot be looked at, is not ours to remove.
    const bool ours = !path.empty() && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
    // The closing check and the insert share one lock with end_jobs_for_exit. A job is therefore
    // either in the set before closing is raised, and waited for, or it is refused.
    std::lock_guard lock(outputs_mutex);
    if (closing) return false;
    if (ours) {
      path_ = path;
      outputs.insert(path);
    }
    return true;
  }

  // The job's end: a file it made goes unless the job succeeded. A job that never started
  // a child made nothing, whatever is at the path now.
  void end(bool started, bool succeeded) {
    // The file goes before the entry does, so once end_jobs_for_exit sees an empty set, the
    // removals have already been tried.
    if (path_ && started && !succeeded) remove_unfinished_output(*path_);
    release();
  }

 private:
  void release() {
    if (!path_) return;
    {
      std::lock_guard lock(outputs_mutex);
      // Erasing by iterator takes out one entry; erasing by value would also drop those of other
      // jobs on this path. path_ is set only after claim starts its insert, so the entry is
      // expected to be there.
      outputs.erase(outputs.find(*path_));
    }
    outputs_changed.notify_all();
    path_.reset();
  }

  std::optional<std::string> path_;
};

struct Progress {
  commands::ContextPtr ctx;
  std::optional<std::string> job_id;
  double duration_us;
  // Set one interval back so that the first progress line is not held up by the throttle.
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now() - kProgressInterval;

  void line(std::string_view l) {
    if (!job_id) return;
    double progress;
    // The end marker skips the interval check, so the page gets its 1.0 even right after another
    // event.
    if (unicode_space::trim(l) == "progress=end") {
      progress = 1.0;
    } else {
      auto us = progress_micros(l);
      auto now = std::chrono::steady_clock::now();
      // Lines without a time, an unknown or zero duration and events that come too soon are
      // dropped here. With a duration of 10 s, out_time_us=5000000 gives 0.5; times before the
      // start or beyond the duration are clamped to 0 and 1.
      if (!us || !(duration_us > 0) || now - last < kProgressInterval) return;
      progress = std::clamp(static_cast<double>(*us) / duration_us, 0.0, 1.0);
    }
    last = std::chrono::steady_clock::now();
    if (!ctx || !ctx->emit) return;
    try {
      ctx->emit("FFMPEG_PROGRESS", commands::Value{{"jobId", *job_id}, {"progress", progress}});
    } catch (...) {
      // The page may be gone; the job goes on.
    }
  }
};

// Reads standard output line by line, turning progress lines into events, until its end,
// a read error or a line that is not UTF-8. Then waits for the child and untracks it.
asio::awaitable<ExitStatus> follow(std::shared_ptr<Child> child, std::shared_ptr<Tracking> tracking,
                                   asio::posix::stream_descriptor out, Progress progress) {
  if (out.is_open()) {
    char buf[8192];
    std::string pending;
    bool ok = true;
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = co_await out.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // At end of file a last line may lack its newline; it is still handed on.
        if (ec == asio::error::eof && !pending.empty() && text::valid_utf8(pending)) progress.line(pending);
        break;
      }
      std::string_view chunk(buf, n);
      // One read may hold several lines or only part of one. Complete lines are cut off and
      // reported, and the rest stays in pending until a later read brings its newline.
      while (ok) {
        auto nl = chunk.find('\n');
        if (nl == std::string_view::npos) {
          pending.append(chunk);
          break;
        }
        pending.append(chunk.substr(0, nl));
        chunk.remove_prefix(nl + 1);
        if (!pending.empty() && pending.back() == '\r') pending.pop_back();
        if (!text::valid_utf8(pending)) {
          ok = false;
          break;
        }
        progress.line(pending);
        pending.clear();
      }
      if (!ok) break;
    }
    // Reading may have ended early on a line that is not UTF-8. Closing this end keeps the child
    // from blocking forever on a full pipe that nobody empties.
    out.close();
  }
  // The order is fixed: wait for the end, untrack, then reap. Reaping frees the pid, and
  // stop_ffmpeg must not find a freed pid in the set.
  co_await child->exited();
  tracking->stop();
  co_return child->reap();
}

// Invalid bytes are replaced, so the text can go into JSON and the log as it is.
asio::awaitable<std::string> collect_stderr(asio::posix::stream_descriptor err) {
  co_return text::utf8_lossy(co_await child_process::read_to_end(std::move(err)));
}

}  // namespace

commands::Value to_json(const FFmpegResult& r) {
  commands::Value v = commands::Value::object();
  v["code"] = r.code;
  v["stdout"] = r.out;
  v["stderr"] = r.err;
  v["encoder"] = r.encoder;
  v["stopped"] = r.stopped;
  return v;
}

// Returns nullopt for a line that is not one of the two time keys or whose value is not a whole
// number that fits 64 bits. Both keys are read as microseconds, because FFmpeg writes microseconds
// under out_time_ms as well.
std::optional<std::int64_t> progress_micros(std::string_view line) {
  auto eq = line.find('=');
  // Both keys are 11 characters long, so an equals sign anywhere else rules the line out before
  // any comparison.
  if (eq != 11) return std::nullopt;
  std::string_view key = line.substr(0, 11);
  if (key != "out_time_us" && key != "out_time_ms") return std::nullopt;
  std::string_view v = unicode_space::trim(line.substr(12));
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  // Accumulate towards the sign so that the most negative value fits.
  std::int64_t value = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    if (negative) {
      // The limit is tested before multiplying, as signed overflow is undefined. Integer division
      // rounds towards zero: at -922337203685477580 the digit 8 is still accepted and gives
      // exactly the smallest value, while 9 is refused.
      if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
      value = value * 10 - d;
    } else {
      if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;
      value = value * 10 + d;
    }
  }
  return value;
}

// At most the last n bytes. The start moves forward past UTF-8 continuation bytes so that no
// character is cut in half, which can make the result shorter than n: the last 1 byte of "né"
// gives an empty string.
std::string tail(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  std::size_t start = text.size() - n;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) ++start;
  return std::string(text.substr(start));
}

void track_ffmpeg(std::uint32_t pid, bool is_running) {
  std::lock_guard lock(running_mutex);
  if (is_running)
    running.insert(pid);
  else
    running.erase(pid);
}

// Returns a copy, so that stop_ffmpeg can run its kills without holding the mutex that ending jobs
// need to untrack themselves.
std::vector<std::uint32_t> running_ffmpeg() {
  std::lock_guard lock(running_mutex);
  return {running.begin(), running.end()};
}

// A std::system_error is logged and goes no further, so stop_ffmpeg carries on with the next pid.
void kill_pid(std::uint32_t pid) {
  try {
    child_process::run_and_wait({"kill", "-9", std::to_string(pid)});
    KLOG_INFO("Stopped ffmpeg pid {}", pid);
  } catch (const std::system_error& e) {
    KLOG_ERROR("Failed to stop ffmpeg pid {}: {}", pid, text::os_error(e.code().value()));
  }
}

void stop_ffmpeg() {
  // The token must change before the set is copied. A child tracked before the copy is killed from
  // the copy; one tracked after it finds the new token in run_args and is killed there. The other
  // way round, a child could slip between the two.
  BATCH_TOKEN.fetch_add(1);
  // Each runner removes its own id after its wait; the set itself is left alone here.
  for (std::uint32_t pid : running_ffmpeg()) kill_pid(pid);
}

// One FFmpeg run: returns the exit code and the end of stderr, and throws RunError when the child
// cannot be started or followed. An exit code other than 0 is a result, not an exception. The out
// field stays empty, as standard output carries the progress lines and follow uses them up.
asio::awaitable<FFmpegResult> run_args(commands::ContextPtr ctx, std::vector<std::string> args, double duration,
                                       std::string encoder, std::optional<std::string> job_id,
                                       std::uint64_t batch_token) {
  std::vector<std::string> argv = {"ffmpeg", "-progress", "pipe:1", "-nostats"};
  argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  KLOG_INFO("FFmpeg arguments: {}", debug_list(argv, 1));

  // The stop may have come while the job was still choosing its encoder; no child is started then.
  if (BATCH_TOKEN.load() != batch_token) co_return FFmpegResult{-1, "", "", encoder, true};

  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Child> child;
  try {
    child = Child::spawn(ex, argv);
  } catch (const std::exception& e) {
    fail_execute(e, false);
  }
  const auto pid = static_cast<std::uint32_t>(child->pid());
  if (after_spawn) after_spawn(pid);
  // Shared with follow, which stops the tracking at the right moment. The copy held here covers
  // the ways out on which follow does not get that far.
  auto tracking = std::make_shared<Tracking>(pid);
  // A stop that copied the running set just before this child was tracked missed it.
  if (BATCH_TOKEN.load() != batch_token) kill_pid(pid);

  ExitStatus status;
  std::string err_text;
  try {
    // Named pieces only: g++ 12 may destroy a temporary inside a co_await expression twice.
    Progress progress{ctx, std::move(job_id), duration * 1'000'000.0};
    asio::posix::stream_descriptor out = child->take_stdout();
    asio::posix::stream_descriptor err = child->take_stderr();
    // Both pipes are read at the same time. If stderr were left until standard output ended, a
    // talkative FFmpeg could fill the stderr pipe and block, and neither would finish.
    auto both = follow(child, tracking, std::move(out), std::move(progress)) && collect_stderr(std::move(err));
    std::tie(status, err_text) = co_await std::move(both);
  } catch (const std::exception& e) {
    fail_execute(e, true);
  }
  tracking.reset();

  const int code = status.code();
  const std::uint64_t now = BATCH_TOKEN.load();
  if (code == 0) {
    KLOG_INFO("FFmpeg finished with {}", encoder);
  } else if (now == batch_token) {
    KLOG_ERROR("FFmpeg failed with exit code {} ({})", code, encoder);
    KLOG_ERROR("FFmpeg stderr: {}", err_text);
  } else {
    KLOG_INFO("FFmpeg stopped by the user");
  }
  // A run that ended with 0 counts as done even if a stop came meanwhile; only a failure under a
  // changed token is reported as stopped. The log gets all of stderr, the result just its tail.
  co_return FFmpegResult{code, "", tail(err_text, kStderrTail), encoder, code != 0 && now != batch_token, true};
}

asio::awaitable<FFmpegResult> run_once(commands::ContextPtr ctx, PrepareFFmpegRequest request, std::string encoder,
                                       std::optional<std::string> job_id, std::uint64_t batch_token) {
  ffmpeg_builder::BuiltArgs built;
  try {
    built = ffmpeg_builder::build_ffmpeg_args(request, encoder);
  } catch (const std::exception& e) {
    throw RunError(e.what());
  }
  FFmpegResult result = co_await run_args(std::move(ctx), std::move(built.args), built.duration,
                                          std::move(encoder), std::move(job_id), batch_token);
  // FFmpeg answers 0 for runs that write nothing (an output read as an option printed the
  // version and ended): a job is done only when its file is there.
  struct stat st {};
  // The check needs a regular file, so a directory or device at the path does not count. Setting
  // the code to 1 makes the callers treat the run as failed: a hardware attempt is retried on the
  // CPU encoder, and the job's end removes a file it made.
  if (result.code == 0 && !(::stat(request.outputPath.c_str(), &st) == 0 && S_ISREG(st.st_mode))) {
    const std::string why = "FFmpeg exited with code 0 but wrote no output file: " +
                            text::debug_quote(request.outputPath);
    KLOG_ERROR("{}", why);
    result.code = 1;
    if (!result.err.empty() && result.err.back() != '\n') result.err += '\n';
    // The reason is added before the text is cut, and the cut takes from the front, so the reason
    // is what remains.
    result.err = tail(result.err + why, kStderrTail);
  }
  co_return result;
}

// Wraps run_once so that each failed attempt reaches telemetry once, whether it came as an
// exception or as an exit code. Stopped runs are not failures and are left out. An exception goes
// on with its text and started flag unchanged.
asio::awaitable<FFmpegResult> run_checked(commands::ContextPtr ctx, PrepareFFmpegRequest request, std::string encoder,
                                          std::optional<std::string> job_id, std::uint64_t batch_token,
                                          std::string mode, bool retried) {
  std::optional<FFmpegResult> result;
  std::string error;
  bool started = false;
  try {
    result = co_await run_once(std::move(ctx), std::move(request), encoder, std::move(job_id), batch_token);
  } catch (const RunError& e) {
    error = e.what();
    started = e.started;
  }
  if (!result) {
    telemetry::record_failure(mode, encoder, error, retried);
    throw RunError(error, started);
  }
  if (result->code != 0 && !result->stopped) telemetry::record_failure(mode, encoder, result->err, retried);
  co_return std::move(*result);
}

// ---- the job command ----

std::uint32_t encoder_failures(const std::string& name) {
  std::lock_guard lock(failures_mutex);
  auto it = failures.find(name);
  return it == failures.end() ? 0 : it->second;
}

// Counts failures in a row: one success wipes the count, and at kRetireAfter choose_encoder stops
// picking the encoder.
void record_encoder_result(const std::string& name, bool ok) {
  std::lock_guard lock(failures_mutex);
  if (ok) {
    failures.erase(name);
    return;
  }
  std::uint32_t count = ++failures[name];
  // Equality, not >=, so that further failures do not repeat the warning.
  if (count == kRetireAfter)
    KLOG_WARN("Encoder {} failed {} times in a row; using the CPU encoder instead", name, count);
}

// Reports the job as a whole, with the encoder that produced the final result. The options in use
// are counted for real jobs only, not for previews.
void record_outcome(const PrepareFFmpegRequest& request, std::string_view mode, std::string_view encoder, bool ok) {
  auto outcome = ok ? telemetry::Outcome::Success : telemetry::Outcome::Failure;
  std::vector<telemetry::UsageEvent> events = {{"video", mode, outcome}, {"encoder", encoder, outcome}};
  std::vector<std::string_view> tags;
  if (!request.isPreview) tags = request.used_features();
  for (std::string_view tag : tags) events.push_back({"option", tag, telemetry::Outcome::None});
  telemetry::record_usages(events);
}

// Returns either libx264 or a hardware encoder that passed its probe and is not retired. An
// unknown, unusable or retired name falls back to libx264 without an error. For "auto" the first
// fit in probe order wins. The CPU names return early and so never wait for the probes.
asio::awaitable<std::string> choose_encoder(std::string requested) {
  if (requested.empty() || requested == "cpu" || requested == "libx264") co_return "libx264";
  std::vector<std::string> usable = co_await usable_hardware_encoders();
  if (requested == "auto") {
    for (const auto& name : usable)
      if (encoder_failures(name) < kRetireAfter) co_return name;
    co_return "libx264";
  }
  if (std::find(usable.begin(), usable.end(), requested) != usable.end() &&
      encoder_failures(requested) < kRetireAfter)
    co_return requested;
  co_return "libx264";
}

namespace {

// The attempts of one job: the chosen encoder, then at most one retry on the CPU encoder.
asio::awaitable<FFmpegResult> run_attempts(commands::ContextPtr ctx, PrepareFFmpegRequest request,
                                           std::string chosen, std::optional<std::string> job_id,
                                           std::uint64_t token, std::string mode) {
  // The arguments are passed as copies because the retry needs them again. A RunError from this
  // attempt leaves the function at once: only a finished run with a failing code leads to a retry.
  FFmpegResult first = co_await run_checked(ctx, request, chosen, job_id, token, mode, false);
  const bool hardware = chosen != "libx264";
  // A stopped run says nothing about the encoder, so it neither adds to the failure count nor
  // clears it.
  if (hardware && !first.stopped) record_encoder_result(chosen, first.code == 0);
  if (first.stopped) co_return first;
  if (first.code == 0) {
    record_outcome(request, mode, chosen, true);
    co_return first;
  }
  if (!hardware) {
    record_outcome(request, mode, "libx264", false);
    co_return first;
  }
  // Only the encoder is reported here. The job's own outcome waits for the retry, so that one job
  // is not counted as two videos.
  telemetry::record_usage("encoder", chosen, telemetry::Outcome::Failure);
  KLOG_WARN("Encoder {} failed; retrying on the CPU encoder", chosen);
  std::string cpu = "libx264";
  FFmpegResult second;
  try {
    second = co_await run_checked(ctx, request, std::move(cpu), job_id, token, mode, true);
  } catch (const RunError& e) {
    // The failed first attempt wrote to the same path.
    throw RunError(e.what(), true);
  }
  // The second attempt can be stopped before it has a child, but the first one had run. Without
  // this the file left by the first would be taken for nothing of ours and stay.
  second.started = true;
  if (!second.stopped) record_outcome(request, mode, "libx264", second.code == 0);
  co_return second;
}

}  // namespace

// The job command. A stopped or failed run comes back as a normal answer with its code; a request
// that cannot be read throws CommandError, and a child that cannot be run throws RunError. A
// caller that starts several jobs can hand them one batch_token, so that a stop in between also
// reaches those still to come.
asio::awaitable<commands::Value> execute_ffmpeg(commands::ContextPtr ctx, nlohmann::json request_data,
                                                std::optional<std::string> job_id,
                                                std::optional<std::uint64_t> batch_token) {
  // Read before the first co_await, so that a stop during the encoder probes is noticed later in
  // run_args.
  const std::uint64_t token = batch_token ? *batch_token : BATCH_TOKEN.load();
  PrepareFFmpegRequest request;
  try {
    request = ffmpeg_builder::read_request(request_data);
  } catch (const std::exception& e) {
    throw commands::CommandError("Failed to parse request: " + std::string(e.what()));
  }
  check_ffmpeg_binary("ffmpeg");
  const std::string mode = request.isPreview ? "preview" : "generate";
  std::string requested = request.encoder.value_or("");
  const std::string chosen = co_await choose_encoder(std::move(requested));

  JobOutput output;
  // A refused claim answers as stopped, with no child started and nothing to remove.
  if (!output.claim(request.outputPath)) co_return to_json(FFmpegResult{-1, "", "", chosen, true});
  FFmpegResult result;
  try {
    result = co_await run_attempts(ctx, request, chosen, job_id, token, mode);
  } catch (const RunError& e) {
    output.end(e.started, false);
    throw;
  }
  output.end(result.started, result.code == 0);
  co_return to_json(result);
}

// ---- unfinished outputs ----

void remove_unfinished_output(const std::string& path) {
  // A file that is already gone is not an error: the job and end_jobs_for_exit may both try to
  // remove the same path.
  if (::unlink(path.c_str()) == 0) {
    KLOG_INFO("Removed unfinished output {}", text::debug_quote(path));
    return;
  }
  const int err = errno;
  if (err != ENOENT) KLOG_ERROR("Failed to remove unfinished output {}: {}", text::debug_quote(path), text::os_error(err));
}

std::vector<std::string> unfinished_outputs() {
  std::lock_guard lock(outputs_mutex);
  return {outputs.begin(), outputs.end()};
}

// Stops the jobs and waits up to bound for them to clean up. The wait blocks the calling thread,
// so jobs can finish within it only if their executor runs on another thread. Only jobs with a
// claimed path are waited for; those writing over an existing file are not in the set.
void end_jobs_for_exit(std::chrono::milliseconds bound) {
  {
    std::lock_guard lock(outputs_mutex);
    // Raised before the stop, because the token alone is not enough: a job that begins after
    // stop_ffmpeg reads the new token and would run.
    closing = true;
  }
  stop_ffmpeg();
  std::vector<std::string> left;
  {
    std::unique_lock lock(outputs_mutex);
    outputs_changed.wait_for(lock, bound, [] { return outputs.empty(); });
    left.assign(outputs.begin(), outputs.end());
  }
  // Jobs that did not get to clean up in time; their children were killed, so what they
  // wrote is unfinished.
  for (const auto& path : left) remove_unfinished_output(path);
}

void resume_jobs() {
  std::lock_guard lock(outputs_mutex);
  closing = false;
}

// ---- hardware encoders ----

const std::vector<std::string>& candidate_encoders() {
  static const std::vector<std::string> names = {"h264_videotoolbox"};
  return names;
}

namespace {

struct Probed {
  bool waited = false;
  std::string wait_error;
  ExitStatus status;
  std::string err;
};

// Reads stderr to its end before waiting, so the child cannot block on a full pipe. A failed wait
// is returned in wait_error with waited left false; status counts only when waited is true.
asio::awaitable<Probed> finish_probe(std::shared_ptr<Child> child) {
  Probed p;
  asio::posix::stream_descriptor err = child->take_stderr();
  p.err = text::utf8_lossy(co_await child_process::read_to_end(std::move(err)));
  try {
    co_await child->exited();
    p.status = child->reap();
    p.waited = true;
  } catch (const std::exception& e) {
    p.wait_error = system_error_text(e);
  }
  co_return p;
}

// The last line of a text, without its line end, trimmed ("" for no text).
std::string last_line(std::string_view s) {
  if (!s.empty() && s.back() == '\n') {
    s.remove_suffix(1);
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  }
  // Without a newline the whole text is the last line. "a\nb\r\n" has lost its line end above and
  // gives "b".
  auto nl = s.rfind('\n');
  if (nl != std::string_view::npos) s.remove_prefix(nl + 1);
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return std::string(unicode_space::trim(s));
}

// Kills a child that overran its bound and collects it, so nothing is left behind.
asio::awaitable<void> kill_and_reap(std::shared_ptr<Child> child) {
  // The timer has cancelled finish_probe by now, so nobody else is waiting for this child.
  child->kill();
  try {
    co_await child->exited();
    child->reap();
  } catch (const std::exception&) {
    // The Child reaps it in the background when dropped.
  }
}

}  // namespace

// Tries the encoder for real, on five frames of a black test picture whose output is thrown away.
// That an FFmpeg build knows an encoder does not mean this machine can run it. Timeouts, spawn
// errors and failing exit codes all give false.
asio::awaitable<bool> probe_encoder(std::string name, std::chrono::milliseconds bound) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                   "color=c=black:s=320x240:r=30", "-frames:v", "5"};
  for (auto& a : ffmpeg_builder::encoder_args(name, std::nullopt)) argv.push_back(std::move(a));
  for (const char* a : {"-f", "null", "-"}) argv.emplace_back(a);

  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Child> child;
  try {
    child = Child::spawn(ex, argv, {child_process::Stdio::Null, child_process::Stdio::Null, child_process::Stdio::Pipe});
  } catch (const std::exception& e) {
    KLOG_WARN("Failed to probe encoder {}: {}", name, system_error_text(e));
    co_return false;
  }
  asio::steady_timer timer(ex, bound);
  // The first to finish cancels the other; index 1 means that the timer won.
  auto race = finish_probe(child) || timer.async_wait(asio::use_awaitable);
  auto done = co_await std::move(race);
  if (done.index() == 1) {
    KLOG_WARN("Probing encoder {} timed out", name);
    co_await kill_and_reap(child);
    co_return false;
  }
  const Probed& p = std::get<0>(done);
  if (!p.waited) {
    KLOG_WARN("Failed to probe encoder {}: {}", name, p.wait_error);
    co_return false;
  }
  if (p.status.code() != 0) {
    KLOG_INFO("Encoder {} is not usable: {}", name, last_line(p.err));
    co_return false;
  }
  co_return true;
}

// Probes one encoder after another, so the bound applies to each and the result keeps the
// candidates' order, which is the order of preference for "auto".
asio::awaitable<std::vector<std::string>> hardware_encoders(std::chrono::milliseconds bound) {
  std::vector<std::string> usable;
  for (const auto& name : candidate_encoders())
    if (co_await probe_encoder(name, bound)) usable.push_back(name);
  KLOG_INFO("Usable hardware encoders: {}", debug_list(usable));
  co_return usable;
}

asio::awaitable<std::vector<std::string>> usable_hardware_encoders() {
  // The bound is read when probing begins, so a change by set_probe_bound has no effect on results
  // already held.
  auto probe_all = [] { return hardware_encoders(std::chrono::milliseconds(probe_bound_ms.load())); };
  co_return co_await HARDWARE_ENCODERS.get_or_init(probe_all);
}

asio::awaitable<commands::Value> detect_encoders() {
  check_ffmpeg_binary("ffmpeg");
  std::vector<std::string> list = co_await usable_hardware_encoders();
  co_return commands::Value(list);
}

// Forgets the probe results and the failure counts together, so a retired encoder gets another
// chance after a new probe.
void reset_encoder_state() {
  HARDWARE_ENCODERS.reset();
  std::lock_guard lock(failures_mutex);
  failures.clear();
}

void set_probe_bound(std::chrono::milliseconds bound) { probe_bound_ms.store(bound.count()); }

}  // namespace kestrune::ffmpeg_runner

// ---- media probing ----

namespace kestrune {

using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;

commands::Value to_json(const VideoInfo& v) {
  commands::Value j = commands::Value::object();
  j["name"] = v.name;
  j["path"] = v.path;
  j["corrupted"] = v.corrupted;
  j["error_message"] = v.error_message;
  if (v.format) j["format"] = *v.format;
  if (v.fps) j["fps"] = *v.fps;
  if (v.streams) j["streams"] = *v.streams;
  return j;
}

// The first video stream decides alone: if its rate is missing or malformed the answer is nullopt,
// even when a later stream has a good one. "30000/1001" is 29.97 and gives 30; "0/0" has no usable
// denominator and gives nullopt.
std::optional<std::uint32_t> first_video_fps(const nlohmann::json& streams) {
  if (!streams.is_array()) return std::nullopt;
  for (const auto& s : streams) {
    if (!s.is_object()) continue;
    auto type = s.find("codec_type");
    if (type == s.end() || !type->is_string() || type->get_ref<const std::string&>() != "video") continue;
    // Only the first video stream counts.
    auto rate = s.find("avg_frame_rate");
    if (rate == s.end() || !rate->is_string()) return std::nullopt;
    const std::string& r = rate->get_ref<const std::string&>();
    auto slash = r.find('/');
    // Exactly one slash is accepted.
    if (slash == std::string::npos || r.find('/', slash + 1) != std::string::npos) return std::nullopt;
    double num, den;
    try {
      num = ffmpeg_builder::parse_f64_text(std::string_view(r).substr(0, slash));
      den = ffmpeg_builder::parse_f64_text(std::string_view(r).substr(slash + 1));
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (den == 0) return std::nullopt;
    double fps = std::round(num / den);
    if (std::isnan(fps) || fps <= 0) return 0u;
    // Converting a double that does not fit the integer type is undefined, so large values and
    // infinity are capped before the cast.
    if (fps >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
      return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(fps);
  }
  return std::nullopt;
}

namespace {

struct ProbeOutput {
  bool waited = false;
  std::string wait_error;
  child_process::ExitStatus status;
  std::string out;
  std::string err;
};

asio::awaitable<ProbeOutput> collect_probe(std::shared_ptr<child_process::Child> child) {
  ProbeOutput p;
  asio::posix::stream_descriptor out = child->take_stdout();
  asio::posix::stream_descriptor err = child->take_stderr();
  // Both pipes are drained together, as ffprobe could otherwise block on the one not being read.
  auto both = child_process::read_to_end(std::move(out)) && child_process::read_to_end(std::move(err));
  std::tie(p.out, p.err) = co_await std::move(both);
  try {
    co_await child->exited();
    p.status = child->reap();
    // Set last, so that a failure in the wait or the reap leaves it false and status is not used.
    p.waited = true;
  } catch (const boost::system::system_error& e) {
    p.wait_error = text::os_error(e.code().value());
  } catch (const std::system_error& e) {
    p.wait_error = text::os_error(e.code().value());
  }
  co_return p;
}

}  // namespace

// Every step that fails fills in corrupted and error_message and returns the record with name and
// path, so the caller gets an entry for a file that cannot be read too.
asio::awaitable<VideoInfo> probe_video(std::string file_path, std::string file_name, std::chrono::milliseconds bound) {
  VideoInfo info;
  info.name = file_name;
  info.path = file_path;
  auto corrupted = [&info](std::string why) {
    info.corrupted = true;
    info.error_message = std::move(why);
  };
  try {
    check_ffmpeg_binary("ffprobe");
  } catch (const std::exception& e) {
    corrupted(e.what());
    co_return info;
  }
  KLOG_INFO("Probing video with ffprobe: {}", text::debug_quote(file_path));
  std::string local;
  try {
    local = ffmpeg_builder::local_media_path(file_path, "video");
  } catch (const std::exception& e) {
    corrupted(e.what());
    co_return info;
  }

  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<child_process::Child> child;
  try {
    child = child_process::Child::spawn(ex, {"ffprobe", "-v", "quiet", "-print_format", "json",
                                             "-show_format", "-show_streams", local});
  } catch (const std::system_error& e) {
    corrupted("Error executing ffprobe: " + text::os_error(e.code().value()));
    co_return info;
  }
  asio::steady_timer timer(ex, bound);
  auto race = collect_probe(child) || timer.async_wait(asio::use_awaitable);
  auto done = co_await std::move(race);
  if (done.index() == 1) {
    // The child must be killed and reaped here: losing the race only cancels the reading, not
    // ffprobe itself.
    child->kill();
    try {
      co_await child->exited();
      child->reap();
    } catch (const std::exception&) {
    }
    corrupted("ffprobe timed out after " + numfmt::short_form(static_cast<double>(bound.count()) / 1000.0) + " s");
    co_return info;
  }
  ProbeOutput& p = std::get<0>(done);
  if (!p.waited) {
    corrupted("Error executing ffprobe: " + p.wait_error);
    co_return info;
  }
  if (p.status.code() != 0) {
    std::string err = text::utf8_lossy(p.err);
    // With -v quiet ffprobe normally prints no reason, hence the fixed text for an empty stderr.
    corrupted(err.empty() ? "Failed to read video file" : err);
    co_return info;
  }
  nlohmann::json parsed;
  try {
    // Tags in media files may hold bytes that are not UTF-8, which the JSON parser refuses; they
    // are replaced first.
    parsed = nlohmann::json::parse(text::utf8_lossy(p.out));
  } catch (const std::exception& e) {
    corrupted(std::string("Failed to parse ffprobe output: ") + e.what());
    co_return info;
  }
  if (parsed.is_object()) {
    if (auto it = parsed.find("format"); it != parsed.end()) info.format = *it;
    // ffprobe names the file as it was given; the record keeps the path the caller sent.
    if (info.format && info.format->is_object()) {
      auto name = info.format->find("filename");
      // Replaced only when it equals the path given to ffprobe, so that another name stays as
      // reported.
      if (name != info.format->end() && *name == local) *name = file_path;
    }
    if (auto it = parsed.find("streams"); it != parsed.end()) info.streams = *it;
  }
  if (info.streams) info.fps = first_video_fps(*info.streams);
  co_return info;
}

}  // namespace kestrune
