// Usage and failure counters: per local day, how often each job mode, encoder and option
// was used and with what outcome, and classified, scrubbed samples of failed FFmpeg runs.
// The counters live in memory behind one lock and are rewritten to data/telemetry.json
// after every change. Nothing here ever fails towards a caller.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace kestrune::telemetry {

enum class Outcome { Success, Failure, None };

struct UsageRow {
  std::string date;  // local "%Y-%m-%d"
  std::string category;
  std::string feature;
  std::int64_t count = 0;
  std::int64_t success_count = 0;
  std::int64_t fail_count = 0;
  bool operator==(const UsageRow&) const = default;
};

struct FailureRow {
  std::string date;
  std::string script;
  std::string error_kind;   // device, material, crash or other
  std::string fingerprint;  // printable ASCII, at most 160 characters
  std::string sample;       // scrubbed error line, at most 300 code points
  std::int64_t count = 0;
  std::int64_t retry_count = 0;
  bool operator==(const FailureRow&) const = default;
};

struct Pending {
  std::vector<UsageRow> usage;
  std::vector<FailureRow> failures;
  bool operator==(const Pending&) const = default;
};

// Recording never grows a list beyond this many rows (a loaded file may hold more).
inline constexpr std::size_t kMaxRows = 2000;

// Usage statistics switched off. Set once at start-up by read_opt_out, read afterwards.
extern std::atomic<bool> OPT_OUT;

// Reads "feature_usage_opt_out" from the state store and sets OPT_OUT (only the exact text
// "true" switches statistics off). Call once at start-up, before the window exists.
// Returns the new value.
bool read_opt_out();

// Counts one use for today.
void record_usage(std::string_view category, std::string_view feature, Outcome outcome);
// The same for a given day (record_usage passes today()).
void record_usage_on(const std::string& date, std::string_view category, std::string_view feature,
                     Outcome outcome);

struct UsageEvent {
  std::string_view category;
  std::string_view feature;
  Outcome outcome = Outcome::None;
};
// Counts several uses under one lock with one save: a finished job's counters cost one
// rewrite of the file, not one per counter.
void record_usages(std::span<const UsageEvent> events);
void record_usages_on(const std::string& date, std::span<const UsageEvent> events);

// Counts one failed attempt for today. `error_text` is an error message or the tail of
// FFmpeg's error output; `retried` marks the CPU-encoder retry after a hardware failure.
void record_failure(std::string_view script, std::string_view encoder, std::string_view error_text,
                    bool retried);

// The text work of record_failure, done before the lock is taken.
struct FailureText {
  std::string line;  // the chosen error line
  std::string kind;
  std::string fingerprint;
  std::string sample;
};
FailureText describe_failure(std::string_view encoder, std::string_view error_text);
std::string error_line(std::string_view error_text);
std::string error_kind(std::string_view line, std::string_view encoder);
std::string fingerprint(std::string_view encoder, std::string_view line);

// Paths, URLs and e-mail addresses replaced by <path>, <url>, <email>.
std::string scrub(std::string_view text);

// The local date of `t`, "%Y-%m-%d".
std::string local_date(std::time_t t);
// The current local date, local_date(now).
std::string today();

// $APP_WORK_DIR/data/telemetry.json; none when the variable is unset, empty or not UTF-8.
std::optional<std::filesystem::path> pending_path();

// The file's text: one compact object, "usage" then "failures", keys in field order.
std::string serialize(const Pending& p);
// Strict reading of that text; none when it is not exactly such an object.
std::optional<Pending> parse_pending(std::string_view text);

// The counters in the file, or empty ones when it is missing, unreadable or malformed.
Pending load_pending();
// Writes through telemetry.json.tmp (mode 0600, flushed to disk) and a rename. Failures are
// logged at debug level, never thrown.
void save_pending(const Pending& p);

namespace detail {
std::mutex& pending_mutex();
std::optional<Pending>& pending_slot();
}  // namespace detail

// Runs `op` on the counters under the lock, loading them on first use, and saves them
// afterwards (also when nothing changed). An exception from `op` releases the lock and
// skips the save.
template <class F>
auto with_pending(F&& op) -> std::invoke_result_t<F&, Pending&> {
  using R = std::invoke_result_t<F&, Pending&>;
  std::lock_guard lock(detail::pending_mutex());
  auto& slot = detail::pending_slot();
  if (!slot) slot = load_pending();
  if constexpr (std::is_void_v<R>) {
    op(*slot);
    save_pending(*slot);
  } else {
    R result = op(*slot);
    save_pending(*slot);
    return result;
  }
}

// ---- upload ----

// Reads the opt-out flag and starts the upload loop with the standard delays; returns at once.
void start();

struct UploadDelays {
  std::chrono::milliseconds first{std::chrono::minutes(3)};
  std::chrono::milliseconds period{std::chrono::hours(1)};
};
// Waits `first`, then runs report_stats every `period` after the end of the previous cycle.
// Runs `cycles` cycles, or forever when none.
boost::asio::awaitable<void> upload_loop(UploadDelays delays,
                                         std::optional<int> cycles = std::nullopt);

// One cycle: with statistics off, empties the counters; otherwise prune, usage batch,
// failure batch.
boost::asio::awaitable<void> report_stats();
boost::asio::awaitable<void> upload_usage();
boost::asio::awaitable<void> upload_failures();

inline constexpr std::size_t kBatchRows = 200;
// Drops rows dated before the local date of `now` minus 60 days.
void prune(Pending& p, std::chrono::system_clock::time_point now);

// The upload items (keys in ascending order, platform always empty).
nlohmann::json usage_item(const UsageRow& row);
nlohmann::json failure_item(const FailureRow& row);

// Drops the copy in memory, so that the next operation loads the file again. For tests,
// which need a fresh start inside one process.
void forget_pending();

}  // namespace kestrune::telemetry
