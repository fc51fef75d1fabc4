// One FFmpeg attempt: starting it, following its progress, tracking and stopping it.
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <tuple>

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "child_process.hpp"
#include "ffmpeg_runner/internal.hpp"
#include "init_log.hpp"
#include "telemetry.hpp"
#include "text.hpp"
#include "unicode_space.hpp"

namespace kestrune::ffmpeg_runner {

using child_process::Child;
using child_process::ExitStatus;
using ffmpeg_builder::PrepareFFmpegRequest;

using namespace boost::asio::experimental::awaitable_operators;

// Runs one ffmpeg child from argument list to FFmpegResult. run_checked wraps run_once, which
// builds the arguments and hands them to run_args; that spawns the child, tracks its pid and reads
// both pipes at once, with follow turning standard output into progress events. Stopping rests on
// two shared things: stop_ffmpeg changes BATCH_TOKEN and then kills the pids in the running set.
// An attempt compares the token with the one it was given before the spawn, after tracking and
// after the child's end, so the pid has to be tracked before the second comparison.
std::atomic<std::uint64_t> BATCH_TOKEN{1};
// When set, it gets the new pid after the spawn but before tracking, the window in which
// stop_ffmpeg cannot see the child yet.
std::function<void(std::uint32_t)> after_spawn;

namespace {

// RUNNING_FFMPEG
std::mutex running_mutex;
std::set<std::uint32_t> running;

// The started flag travels with the error up to execute_ffmpeg, where it decides whether a file at
// the output path may be this job's and has to go.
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
  // Both follow and the destructor get here. The flag makes the second call do nothing; otherwise
  // it could erase the same number after the system had given it to another job's child.
  void stop() {
    if (active) track_ffmpeg(pid, false);
    active = false;
  }
  ~Tracking() { stop(); }
};

struct Progress {
  commands::ContextPtr ctx;
  std::optional<std::string> job_id;
  double duration_us;
  // Starting one interval in the past lets the first usable progress line through the throttle.
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now() - kProgressInterval;

  void line(std::string_view l) {
    if (!job_id) return;
    double progress;
    // The end marker skips both the throttle and the duration check, so 1.0 is sent even when the
    // duration is 0 or the previous event was a moment ago.
    if (unicode_space::trim(l) == "progress=end") {
      progress = 1.0;
    } else {
      auto us = progress_micros(l);
      auto now = std::chrono::steady_clock::now();
      // Written as a negated comparison so that a NaN duration is turned away along with zero and
      // negative ones.
      if (!us || !(duration_us > 0) || now - last < kProgressInterval) return;
      // With a duration of 10 s (10,000,000 us), a line saying 2,500,000 gives 0.25. Times before
      // the start or past the expected end are held to 0 and 1.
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
      std::size_t n = co_await out.async_read_some(asio::buffer(buf),
                                                   asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // A last line without a newline still counts at end of file; after any other read error
        // the partial line is dropped.
        if (ec == asio::error::eof && !pending.empty() && text::valid_utf8(pending))
          progress.line(pending);
        break;
      }
      std::string_view chunk(buf, n);
      while (ok) {
        auto nl = chunk.find('\n');
        if (nl == std::string_view::npos) {
          // The rest of the chunk waits for its newline. UTF-8 is checked on whole lines only, so
          // a character split between two reads is not taken for a bad one.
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
    // Closed before the wait: after a line that is not UTF-8 nobody reads this pipe any more, and
    // a child still writing could otherwise block on it when full and never exit.
    out.close();
  }
  co_await child->exited();
  // Has to stand between exited() and reap(). Reaping first would leave a pid in the set that the
  // system may already have given to another process.
  tracking->stop();
  co_return child->reap();
}

asio::awaitable<std::string> collect_stderr(asio::posix::stream_descriptor err) {
  co_return text::utf8_lossy(co_await child_process::read_to_end(std::move(err)));
}

}  // namespace

// Items before `from` are left out: run_args passes 1 to skip the program name, so {"ffmpeg",
// "-y"} logs as ["-y"]. A `from` past the end gives [].
std::string debug_list(const std::vector<std::string>& items, std::size_t from) {
  std::string s = "[";
  for (std::size_t i = from; i < items.size(); ++i) {
    if (i > from) s += ", ";
    s += text::debug_quote(items[i]);
  }
  return s + "]";
}

// Two casts are needed because Boost's system_error does not derive from the standard one. Other
// exceptions give their own what().
std::string system_error_text(const std::exception& e) {
  if (auto* s = dynamic_cast<const std::system_error*>(&e))
    return text::os_error(s->code().value());
  if (auto* b = dynamic_cast<const boost::system::system_error*>(&e))
    return text::os_error(b->code().value());
  return e.what();
}

commands::Value to_json(const FFmpegResult& r) {
  commands::Value v = commands::Value::object();
  v["code"] = r.code;
  v["stdout"] = r.out;
  v["stderr"] = r.err;
  v["encoder"] = r.encoder;
  v["stopped"] = r.stopped;
  return v;
}

std::optional<std::int64_t> progress_micros(std::string_view line) {
  auto eq = line.find('=');
  // Both accepted keys are 11 characters long, so the position of '=' rules out other lines early,
  // including those without one. Both values are taken as microseconds, unscaled.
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
      // Tests before multiplying, since signed overflow is undefined. For -9223372036854775808 the
      // last step has value -922337203685477580 and d 8; the limit is the same number, so it
      // passes. With d 9 the limit is -922337203685477579 and the text is refused.
      if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
      value = value * 10 - d;
    } else {
      if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;
      value = value * 10 + d;
    }
  }
  return value;
}

// Keeps at most n bytes, and fewer when the cut falls inside a UTF-8 character: for "éa" (3 bytes)
// and n = 2 the start lands on the second byte of é, moves on by one and "a" is returned.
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

// Returns a copy so that stop_ffmpeg can kill without holding the lock, which the ending jobs need
// to untrack themselves.
std::vector<std::uint32_t> running_ffmpeg() {
  std::lock_guard lock(running_mutex);
  return {running.begin(), running.end()};
}

// A system error is logged instead of thrown, so the loop in stop_ffmpeg still reaches the
// remaining pids.
void kill_pid(std::uint32_t pid) {
  try {
    child_process::run_and_wait({"kill", "-9", std::to_string(pid)});
    KLOG_INFO("Stopped ffmpeg pid {}", pid);
  } catch (const std::system_error& e) {
    KLOG_ERROR("Failed to stop ffmpeg pid {}: {}", pid, text::os_error(e.code().value()));
  }
}

void stop_ffmpeg() {
  // Must come before the set is copied. A child tracked too late for the copy is then caught by
  // its own attempt, which sees the changed token and kills it.
  BATCH_TOKEN.fetch_add(1);
  // Each runner removes its own id after its wait; the set itself is left alone here.
  for (std::uint32_t pid : running_ffmpeg()) kill_pid(pid);
}

asio::awaitable<FFmpegResult> run_args(commands::ContextPtr ctx, std::vector<std::string> args,
                                       double duration, std::string encoder,
                                       std::optional<std::string> job_id,
                                       std::uint64_t batch_token) {
  std::vector<std::string> argv = {"ffmpeg", "-progress", "pipe:1", "-nostats"};
  argv.insert(argv.end(), std::make_move_iterator(args.begin()),
              std::make_move_iterator(args.end()));
  KLOG_INFO("FFmpeg arguments: {}", debug_list(argv, 1));

  // A stop that came before the spawn ends the attempt without a child.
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
    // Both pipes are drained at the same time. Read one after the other, a child blocked on a full
    // standard error would never close standard output, and neither side would move.
    auto both = follow(child, tracking, std::move(out), std::move(progress)) &&
                collect_stderr(std::move(err));
    std::tie(status, err_text) = co_await std::move(both);
  } catch (const std::exception& e) {
    fail_execute(e, true);
  }
  tracking.reset();

  const int code = status.code();
  // Read after the child's end: a non-zero code with a changed token counts as a stop, with an
  // unchanged one as a failure. Code 0 stays a success even if a stop came meanwhile.
  const std::uint64_t now = BATCH_TOKEN.load();
  if (code == 0) {
    KLOG_INFO("FFmpeg finished with {}", encoder);
  } else if (now == batch_token) {
    KLOG_ERROR("FFmpeg failed with exit code {} ({})", code, encoder);
    KLOG_ERROR("FFmpeg stderr: {}", err_text);
  } else {
    KLOG_INFO("FFmpeg stopped by the user");
  }
  // The output text is empty because follow has consumed it as progress lines.
  co_return FFmpegResult{
      code, "", tail(err_text, kStderrTail), encoder, code != 0 && now != batch_token, true};
}

asio::awaitable<FFmpegResult> run_once(commands::ContextPtr ctx, PrepareFFmpegRequest request,
                                       std::string encoder, std::optional<std::string> job_id,
                                       std::uint64_t batch_token) {
  ffmpeg_builder::BuiltArgs built;
  try {
    built = ffmpeg_builder::build_ffmpeg_args(request, encoder);
  } catch (const std::exception& e) {
    throw RunError(e.what());
  }
  // The request is not moved from, as its output path is needed after the run.
  FFmpegResult result = co_await run_args(std::move(ctx), std::move(built.args), built.duration,
                                          std::move(encoder), std::move(job_id), batch_token);
  // FFmpeg answers 0 for runs that write nothing (an output read as an option printed the
  // version and ended): a job is done only when its file is there.
  struct stat st {};
  if (result.code == 0 && !(::stat(request.outputPath.c_str(), &st) == 0 && S_ISREG(st.st_mode))) {
    const std::string why = "FFmpeg exited with code 0 but wrote no output file: " +
                            text::debug_quote(request.outputPath);
    KLOG_ERROR("{}", why);
    // With stopped still false, this counts as an ordinary failure: run_checked records it, and
    // run_attempts retries if the encoder was a hardware one.
    result.code = 1;
    if (!result.err.empty() && result.err.back() != '\n') result.err += '\n';
    // Cut after appending, so that the reason at the end survives and older ffmpeg text is what
    // gets lost.
    result.err = tail(result.err + why, kStderrTail);
  }
  co_return result;
}

// Records failures of either kind, thrown or returned with a non-zero code, and passes them on
// unchanged. A stopped run is no failure and goes unrecorded.
asio::awaitable<FFmpegResult> run_checked(commands::ContextPtr ctx, PrepareFFmpegRequest request,
                                          std::string encoder, std::optional<std::string> job_id,
                                          std::uint64_t batch_token, std::string mode,
                                          bool retried) {
  std::optional<FFmpegResult> result;
  std::string error;
  bool started = false;
  try {
    result = co_await run_once(std::move(ctx), std::move(request), encoder, std::move(job_id),
                               batch_token);
  } catch (const RunError& e) {
    error = e.what();
    started = e.started;
  }
  if (!result) {
    telemetry::record_failure(mode, encoder, error, retried);
    throw RunError(error, started);
  }
  if (result->code != 0 && !result->stopped)
    telemetry::record_failure(mode, encoder, result->err, retried);
  co_return std::move(*result);
}

}  // namespace kestrune::ffmpeg_runner
