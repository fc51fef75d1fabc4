/*
 * Turns job outcomes and error text into per-day counters and keeps them in a small JSON file. The
 * recording calls check OPT_OUT, then change the shared counters through with_pending, which holds
 * the one mutex, loads the file on first use and saves after each change. A failure first passes
 * through describe_failure, which picks one error line, classifies it and masks its variable
 * parts, so that repeats of one problem land in one row. load_pending and save_pending take no
 * lock themselves and rely on with_pending holding it.
 */
#include "telemetry.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fcntl.h>
#include <pcre2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "init_log.hpp"
#include "safe_file.hpp"
#include "storage.hpp"
#include "text.hpp"
#include "unicode_space.hpp"

namespace kestrune::telemetry {
namespace fs = std::filesystem;

// False until read_opt_out runs, so anything recorded before that call is counted.
std::atomic<bool> OPT_OUT{false};

// ---- patterns ----

namespace {

// One compiled pattern, shared read-only by all threads.
class Regex {
 public:
  // UCP makes \b, \d and \s follow Unicode properties, and MATCH_INVALID_UTF lets broken bytes in
  // the subject go unmatched instead of failing the call. A pattern that does not compile throws
  // on its first use, not at start-up.
  explicit Regex(const char* pattern) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
    if (!code_) {
      PCRE2_UCHAR msg[256];
      pcre2_get_error_message(err, msg, sizeof msg);
      throw std::logic_error(std::string("bad pattern ") + pattern + ": " +
                             reinterpret_cast<char*>(msg));
    }
  }
  // The destructor frees code_, so a copy would free the same pattern twice.
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex() { pcre2_code_free(code_); }

  // Every match, left to right without overlap, replaced by `rep` ("${1}" is the first
  // group; nothing else in `rep` is special). A matching failure leaves the text as it is.
  std::string replace_all(std::string_view subject, std::string_view rep) const {
    static const char empty = 0;
    // The data() of an empty view may be null, so PCRE2 gets the address of a real byte instead.
    auto subj = reinterpret_cast<PCRE2_SPTR>(subject.empty() ? &empty : subject.data());
    // A first guess at the size: half as much again plus 32 bytes, so a 100-byte subject gets 182.
    // If that is too small, OVERFLOW_LENGTH makes PCRE2 report the size it needs and the next
    // attempt uses it.
    std::string out(subject.size() + subject.size() / 2 + 32, '\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
      PCRE2_SIZE len = out.size();
      int rc = pcre2_substitute(code_, subj, subject.size(), 0,
                                PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr,
                                nullptr, reinterpret_cast<PCRE2_SPTR>(rep.data()), rep.size(),
                                reinterpret_cast<PCRE2_UCHAR*>(out.data()), &len);
      if (rc >= 0) {
        // On success len leaves out the terminating zero, so it is exactly the length of the text.
        out.resize(len);
        return out;
      }
      // Only a short buffer is worth another attempt; any other error would come back the same.
      if (rc != PCRE2_ERROR_NOMEMORY) break;
      out.assign(len + 1, '\0');  // len is the size needed, with the terminating zero
    }
    return std::string(subject);
  }

 private:
  pcre2_code* code_ = nullptr;
};

// Each pattern is compiled on first use, once, in its own cell.
#define KESTRUNE_PATTERN(name, text) \
  const Regex& name() {              \
    static const Regex r(text);      \
    return r;                        \
  }
KESTRUNE_PATTERN(CONTEXT_ADDR, R"(\s@\s[0-9A-Fa-fx]+\])")
KESTRUNE_PATTERN(QUOTED_PATH, R"(['"][^'"]*[\\/][^'"]*['"])")
KESTRUNE_PATTERN(URL, R"([a-z]+://\S+)")
KESTRUNE_PATTERN(EMAIL, R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})")
KESTRUNE_PATTERN(WIN_PATH, R"(\b[A-Za-z]:[\\/][^:'"\r\n]*)")
KESTRUNE_PATTERN(UNIX_PATH, R"((^|[\s(=])/[^:'"\r\n]*/[^:'"\r\n]*)")
KESTRUNE_PATTERN(HEX, R"(\b[0-9a-fA-F]{8,}\b)")
KESTRUNE_PATTERN(RESOLUTION, R"(\b\d+x\d+\b)")
KESTRUNE_PATTERN(NUMBER, R"(\b\d+(?:\.\d+)*\b)")
KESTRUNE_PATTERN(SPACES, R"(\s+)")
#undef KESTRUNE_PATTERN

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

}  // namespace

// The order matters: quoted paths go first, while both quotes are still there to mark where a name
// with spaces ends. The unquoted path patterns run up to a colon, quote or line end, so the reason
// after the colon survives: "in /home/u/My clip.mp4: Permission denied" becomes "in <path>:
// Permission denied".
std::string scrub(std::string_view text) {
  std::string s = QUOTED_PATH().replace_all(text, "<path>");
  s = URL().replace_all(s, "<url>");
  s = EMAIL().replace_all(s, "<email>");
  s = WIN_PATH().replace_all(s, "<path>");
  // The pattern also consumes the space, bracket or equals sign before the path; group 1 puts it
  // back.
  return UNIX_PATH().replace_all(s, "${1}<path>");
}

// ---- failure text ----

std::string error_line(std::string_view error_text) {
  // These views point into error_text; the result is copied out before returning.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // Using <= lets an empty text, or the end after a final newline, go through once more as an
  // empty line, which is then dropped.
  while (start <= error_text.size()) {
    std::size_t nl = error_text.find('\n', start);
    std::string_view line = error_text.substr(
        start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = unicode_space::trim(line);
    if (!line.empty()) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (lines.empty()) return "no error output";
  static constexpr std::array<std::string_view, 12> kWords = {
      "error",   "cannot", "could not", "failed",        "invalid",     "not found",
      "no such", "unable", "denied",    "not supported", "unsupported", "no space"};
  // The first line with a telling word wins, since later messages tend to be consequences of it.
  // From "frame=1", "Cannot load library", "Conversion failed!" the second is chosen.
  for (std::string_view line : lines) {
    std::string lower = text::ascii_lower(line);
    // This closing line contains "failed" but gives no cause. It can still be returned below when
    // it is the last line and nothing else matched.
    if (lower.starts_with("conversion failed")) continue;
    for (std::string_view w : kWords)
      if (contains(lower, w)) return std::string(line);
  }
  return std::string(lines.back());
}

// The first matching group decides, so the order of the checks is part of the result: "Error
// opening input: Permission denied" is device, although it also contains a material phrase.
std::string error_kind(std::string_view line, std::string_view encoder) {
  std::string lower = text::ascii_lower(line);
  for (std::string_view w : {"permission denied", "no space left", "out of memory"})
    if (contains(lower, w)) return "device";
  for (std::string_view w :
       {"no such file", "invalid data found", "moov atom not found", "does not contain any stream",
        "error opening input", "could not find codec parameters", "invalid argument"})
    if (contains(lower, w)) return "material";
  // Without a known phrase the encoder decides: libx264 runs on the CPU, so its failures are not
  // put down to a device, while those of other encoders are.
  if (encoder == "libx264")
    return lower.starts_with("failed to execute ffmpeg") ? "crash" : "other";
  return "device";
}

// Reduces a line to what stays the same between runs. With encoder h264_nvenc, "[h264_nvenc @
// 0x55d0] Cannot open 1920x1080 at 25.5" becomes "h264_nvenc: [h264_nvenc] Cannot open <n>x<n> at
// <n>". Rows are matched on this text, so changing a step splits new failures from the rows
// already saved.
std::string fingerprint(std::string_view encoder, std::string_view line) {
  std::string s = std::string(encoder) + ": " + std::string(line);
  // The address differs in each process, and HEX would miss it: there is no word boundary between
  // the x of 0x and the digits after it.
  s = CONTEXT_ADDR().replace_all(s, "]");
  s = scrub(s);
  // Quotes go; every character outside '!'..'~' becomes one space.
  std::string ascii;
  ascii.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    char32_t cp = unicode_space::detail::decode(s, i, len);
    i += len;
    if (cp == U'"' || cp == U'\'' || cp == U'`') continue;
    ascii.push_back(cp >= 0x21 && cp <= 0x7e ? static_cast<char>(cp) : ' ');
  }
  // HEX runs before NUMBER so that an identifier made only of digits, such as 12345678, becomes an
  // id like its neighbours with letters.
  s = HEX().replace_all(ascii, "<id>");
  // Sizes need their own pattern, because NUMBER finds no word boundary between a digit and the x.
  s = RESOLUTION().replace_all(s, "<n>x<n>");
  s = NUMBER().replace_all(s, "<n>");
  s = SPACES().replace_all(s, " ");
  std::string_view v = unicode_space::trim(s);
  v = v.substr(0, 160);
  // Everything is ASCII by now, so the cut at 160 cannot split a character, but it can leave a
  // space at the end.
  return std::string(unicode_space::trim_end(v));
}

// Kind and fingerprint are both taken from the unscrubbed line; fingerprint does its own
// scrubbing.
FailureText describe_failure(std::string_view encoder, std::string_view error_text) {
  // Error output arrives already repaired; other texts may not be, and every step below
  // works on characters.
  std::string text = text::utf8_lossy(error_text);
  FailureText f;
  f.line = error_line(text);
  f.kind = error_kind(f.line, encoder);
  f.fingerprint = fingerprint(encoder, f.line);
  // Scrubbing comes before the cut: a path or address cut in half might no longer match its
  // pattern and would stay readable.
  f.sample = text::first_code_points(scrub(f.line), 300);
  return f;
}

// ---- the counters ----

std::string local_date(std::time_t t) {
  std::tm local{};
  // The _r form fills our own struct, whereas localtime shares one buffer between threads.
  localtime_r(&t, &local);
  char buf[32];
  // Year first and zero-padded, so comparing two dates as strings orders them by time; prune
  // depends on that.
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return std::string(buf, n);
}

std::string today() {
  return local_date(std::time(nullptr));
}

namespace detail {
std::mutex& pending_mutex() {
  static std::mutex m;
  return m;
}
// An empty slot means "not loaded yet", which differs from a loaded Pending without rows. Touch it
// only with pending_mutex held.
std::optional<Pending>& pending_slot() {
  static std::optional<Pending> slot;
  return slot;
}
}  // namespace detail

void forget_pending() {
  // The mutex is not recursive: calling this, or any recording function, from inside a
  // with_pending operation would lock it twice on one thread.
  std::lock_guard lock(detail::pending_mutex());
  detail::pending_slot().reset();
}

bool read_opt_out() {
  auto value = storage::get_item("feature_usage_opt_out");
  // A missing value leaves statistics on.
  bool off = value && *value == "true";
  OPT_OUT.store(off);
  if (off) KLOG_INFO("[telemetry] usage statistics are disabled by the user");
  return off;
}

void record_usage(std::string_view category, std::string_view feature, Outcome outcome) {
  // Checked here as well as in record_usages_on, which spares the date work when statistics are
  // off.
  if (OPT_OUT.load(std::memory_order_relaxed)) return;
  const UsageEvent event{category, feature, outcome};
  record_usages_on(today(), {&event, 1});
}

void record_usage_on(const std::string& date, std::string_view category, std::string_view feature,
                     Outcome outcome) {
  const UsageEvent event{category, feature, outcome};
  record_usages_on(date, {&event, 1});
}

void record_usages(std::span<const UsageEvent> events) {
  if (OPT_OUT.load(std::memory_order_relaxed) || events.empty()) return;
  record_usages_on(today(), events);
}

void record_usages_on(const std::string& date, std::span<const UsageEvent> events) {
  if (OPT_OUT.load(std::memory_order_relaxed) || events.empty()) return;
  try {
    with_pending([&](Pending& p) {
      for (const UsageEvent& e : events) {
        // Looked up afresh for each event, because a push_back may move the rows and leave an
        // older pointer dangling.
        UsageRow* row = nullptr;
        for (auto& r : p.usage)
          if (r.date == date && r.category == e.category && r.feature == e.feature) {
            row = &r;
            break;
          }
        if (!row) {
          // A full list refuses new keys only. The loop goes on because a later event may still
          // match an existing row.
          if (p.usage.size() >= kMaxRows) continue;
          p.usage.push_back(
              UsageRow{date, std::string(e.category), std::string(e.feature), 0, 0, 0});
          row = &p.usage.back();
        }
        // An outcome of None raises only the total: one success, one failure and one None for a
        // key give count 3, success_count 1, fail_count 1.
        row->count += 1;
        if (e.outcome == Outcome::Success) row->success_count += 1;
        if (e.outcome == Outcome::Failure) row->fail_count += 1;
      }
    });
  } catch (const std::exception& e) {
    KLOG_DEBUG("[telemetry] failed to record usage: {}", e.what());
  }
}

void record_failure(std::string_view script, std::string_view encoder, std::string_view error_text,
                    bool retried) {
  if (OPT_OUT.load(std::memory_order_relaxed)) return;
  try {
    FailureText f = describe_failure(encoder, error_text);
    std::string date = today();
    with_pending([&](Pending& p) {
      // The sample is not part of the key; a repeat replaces it, so the row shows the latest
      // wording.
      for (auto& r : p.failures)
        if (r.date == date && r.script == script && r.error_kind == f.kind &&
            r.fingerprint == f.fingerprint) {
          r.sample = f.sample;
          r.count += 1;
          if (retried) r.retry_count += 1;
          // Leaves only the lambda; with_pending still saves.
          return;
        }
      if (p.failures.size() >= kMaxRows) return;
      p.failures.push_back(FailureRow{date, std::string(script), f.kind, f.fingerprint, f.sample, 1,
                                      retried ? 1 : 0});
    });
  } catch (const std::exception& e) {
    KLOG_DEBUG("[telemetry] failed to record a failure: {}", e.what());
  }
}

// ---- the file ----

std::optional<fs::path> pending_path() {
  const char* dir = std::getenv("APP_WORK_DIR");
  if (!dir || !*dir || !text::valid_utf8(dir)) return std::nullopt;
  return fs::path(dir) / "data" / "telemetry.json";
}

std::string serialize(const Pending& p) {
  using oj = nlohmann::ordered_json;
  // ordered_json keeps the keys in the order they are added, where plain json would sort them.
  oj usage = oj::array();
  for (const auto& r : p.usage) {
    oj row;
    row["date"] = r.date;
    row["category"] = r.category;
    row["feature"] = r.feature;
    row["count"] = r.count;
    row["success_count"] = r.success_count;
    row["fail_count"] = r.fail_count;
    usage.push_back(std::move(row));
  }
  oj failures = oj::array();
  for (const auto& r : p.failures) {
    oj row;
    row["date"] = r.date;
    row["script"] = r.script;
    row["error_kind"] = r.error_kind;
    row["fingerprint"] = r.fingerprint;
    row["sample"] = r.sample;
    row["count"] = r.count;
    row["retry_count"] = r.retry_count;
    failures.push_back(std::move(row));
  }
  oj doc;
  doc["usage"] = std::move(usage);
  doc["failures"] = std::move(failures);
  // Invalid UTF-8 is replaced; the default handler would throw and the counters would not be
  // saved.
  return doc.dump(-1, ' ', false, oj::error_handler_t::replace);
}

namespace {

using nlohmann::json;

// Thrown by the field helpers below and caught in parse_pending; it never leaves this code.
struct Malformed {};

const json& member(const json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end()) throw Malformed{};
  return *it;
}
std::string text_field(const json& row, const char* key) {
  const json& v = member(row, key);
  if (!v.is_string()) throw Malformed{};
  return v.get<std::string>();
}
std::int64_t count_field(const json& row, const char* key) {
  const json& v = member(row, key);
  // The parser stores non-negative integers as unsigned, so they need an upper check before the
  // cast: 9223372036854775808 is refused instead of turning negative. A value such as 1.0 is a
  // float and is refused too.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) throw Malformed{};
    return static_cast<std::int64_t>(u);
  }
  if (!v.is_number_integer()) throw Malformed{};
  return v.get<std::int64_t>();
}
// A missing list returns null and counts as empty; a value of another type makes the document
// malformed.
const json* list_field(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end()) return nullptr;
  if (!it->is_array()) throw Malformed{};
  return &*it;
}

}  // namespace

std::optional<Pending> parse_pending(std::string_view text) {
  // The JSON reader would skip a byte-order mark; the file format has none.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  bool duplicate = false;
  // One set of seen keys per object still open, innermost last. Thus "date" may occur in every
  // row, but not twice in one. The check is needed because json itself accepts a repeated key
  // silently.
  std::vector<std::set<std::string>> open_objects;
  json::parser_callback_t watch = [&](int, json::parse_event_t ev, json& parsed) {
    switch (ev) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second)
          duplicate = true;
        break;
      default:
        break;
    }
    return true;
  };
  json doc = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (doc.is_discarded() || duplicate || !doc.is_object()) return std::nullopt;
  // One bad row discards the whole document, including the rows already read into p.
  try {
    Pending p;
    if (const json* usage = list_field(doc, "usage")) {
      for (const json& row : *usage) {
        if (!row.is_object()) throw Malformed{};
        p.usage.push_back(UsageRow{text_field(row, "date"), text_field(row, "category"),
                                   text_field(row, "feature"), count_field(row, "count"),
                                   count_field(row, "success_count"),
                                   count_field(row, "fail_count")});
      }
    }
    if (const json* failures = list_field(doc, "failures")) {
      for (const json& row : *failures) {
        if (!row.is_object()) throw Malformed{};
        p.failures.push_back(FailureRow{
            text_field(row, "date"), text_field(row, "script"), text_field(row, "error_kind"),
            text_field(row, "fingerprint"), text_field(row, "sample"), count_field(row, "count"),
            count_field(row, "retry_count")});
      }
    }
    return p;
  } catch (const Malformed&) {
    return std::nullopt;
  }
}

Pending load_pending() {
  auto path = pending_path();
  if (!path) return {};
  // A FIFO at the name would hang every job that records, so only a regular file is read.
  int err = 0;
  auto content = safe_file::read_regular(path->c_str(), err);
  // Starting empty means that the next save replaces an unreadable file's content.
  if (!content) return {};
  return parse_pending(*content).value_or(Pending{});
}

void save_pending(const Pending& p) {
  auto path = pending_path();
  if (!path) return;
  auto fail = [](int err) {
    KLOG_DEBUG("[telemetry] failed to save counters: {}", text::os_error(err));
  };
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return fail(ec.value());
  fs::path tmp = *path;
  // Replaces ".json" with ".json.tmp", so the file sits in the same directory and the rename stays
  // within one file system.
  tmp.replace_extension("json.tmp");
  const std::string body = serialize(p);
  // A new file each time: a link left at the temporary name must not receive the counters.
  if (int err = safe_file::write_new(tmp.c_str(), body, 0600, true)) return fail(err);
  // The rename swaps the file in one step, so a reader finds the old counters or the new ones,
  // never half a file. After a failure the counters are still in memory, and the next save writes
  // them all.
  if (::rename(tmp.c_str(), path->c_str()) != 0) return fail(errno);
}

}  // namespace kestrune::telemetry
