// Hardware encoder detection by test encodes.
#include <atomic>
#include <memory>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "async_once.hpp"
#include "child_process.hpp"
#include "ffmpeg_runner/internal.hpp"
#include "init_log.hpp"
#include "text.hpp"
#include "unicode_space.hpp"
#include "work_dir.hpp"

namespace kestrune::ffmpeg_runner {

using child_process::Child;
using child_process::ExitStatus;

namespace {

// Finds out which hardware encoders work by running a tiny test encode with each candidate.
// Callers come in through usable_hardware_encoders, which has HARDWARE_ENCODERS run
// hardware_encoders when a list is needed; that probes the candidates one after another. A probe
// that cannot start, times out or exits non-zero counts as an unusable encoder and not as an
// error. reset_encoder_state drops the list together with the failure counts that choose_encoder
// consults.
AsyncOnce<std::vector<std::string>> HARDWARE_ENCODERS;
std::atomic<std::chrono::milliseconds::rep> probe_bound_ms{kProbeBound.count()};

}  // namespace

// The order matters: it carries over to the usable list, and choose_encoder takes the first
// fitting entry for "auto".
const std::vector<std::string>& candidate_encoders() {
  static const std::vector<std::string> names = {"h264_videotoolbox"};
  return names;
}

namespace {

// The status means something only when waited is true; otherwise wait_error says why.
struct Probed {
  bool waited = false;
  std::string wait_error;
  ExitStatus status;
  std::string err;
};

asio::awaitable<Probed> finish_probe(std::shared_ptr<Child> child) {
  Probed p;
  asio::posix::stream_descriptor err = child->take_stderr();
  // Read to the end before waiting, so the child cannot hang on a full pipe while its exit is
  // awaited.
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
  // Only one line end is removed, so "a\r\nb\r\n" gives "b", while "a\n\n" gives "" because its
  // last line is empty.
  if (!s.empty() && s.back() == '\n') {
    s.remove_suffix(1);
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  }
  auto nl = s.rfind('\n');
  if (nl != std::string_view::npos) s.remove_prefix(nl + 1);
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return std::string(unicode_space::trim(s));
}

}  // namespace

// Encodes five generated black frames with the encoder's real arguments and discards the result,
// since an encoder built into ffmpeg may still lack the hardware it needs.
asio::awaitable<bool> probe_encoder(std::string name, std::chrono::milliseconds bound) {
  std::vector<std::string> argv = {"ffmpeg",    "-hide_banner",
                                   "-loglevel", "error",
                                   "-f",        "lavfi",
                                   "-i",        "color=c=black:s=320x240:r=30",
                                   "-frames:v", "5"};
  for (auto& a : ffmpeg_builder::encoder_args(name, std::nullopt)) argv.push_back(std::move(a));
  for (const char* a : {"-f", "null", "-"}) argv.emplace_back(a);

  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Child> child;
  try {
    // Only standard error is piped, as finish_probe reads nothing else.
    child = Child::spawn(
        ex, argv,
        {child_process::Stdio::Null, child_process::Stdio::Null, child_process::Stdio::Pipe});
  } catch (const std::exception& e) {
    KLOG_WARN("Failed to probe encoder {}: {}", name, system_error_text(e));
    co_return false;
  }
  std::optional<Probed> done =
      co_await child_process::wait_bounded(child, finish_probe(child), bound);
  if (!done) {
    KLOG_WARN("Probing encoder {} timed out", name);
    co_return false;
  }
  const Probed& p = *done;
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

asio::awaitable<std::vector<std::string>> hardware_encoders(std::chrono::milliseconds bound) {
  std::vector<std::string> usable;
  for (const auto& name : candidate_encoders())
    if (co_await probe_encoder(name, bound)) usable.push_back(name);
  KLOG_INFO("Usable hardware encoders: {}", debug_list(usable));
  co_return usable;
}

asio::awaitable<std::vector<std::string>> usable_hardware_encoders() {
  auto probe_all = [] {
    return hardware_encoders(std::chrono::milliseconds(probe_bound_ms.load()));
  };
  co_return co_await HARDWARE_ENCODERS.get_or_init(probe_all);
}

asio::awaitable<commands::Value> detect_encoders() {
  // Comes first because without the binary each probe would merely fail to spawn, and the result
  // would look like a machine with no usable encoder.
  check_ffmpeg_binary("ffmpeg");
  std::vector<std::string> list = co_await usable_hardware_encoders();
  co_return commands::Value(list);
}

// Clearing the counts too gives an encoder retired after repeated failures another chance.
void reset_encoder_state() {
  HARDWARE_ENCODERS.reset();
  std::lock_guard lock(failures_mutex);
  failures.clear();
}

// Read when a detection starts, so a probe already running keeps its old bound.
void set_probe_bound(std::chrono::milliseconds bound) {
  probe_bound_ms.store(bound.count());
}

}  // namespace kestrune::ffmpeg_runner
