// The format of one log line.
#include <cstring>

#include "init_log/internal.hpp"
#include "text.hpp"

namespace kestrune::init_log {
namespace fs = std::filesystem;
using SysClock = std::chrono::system_clock;

namespace {

// Turns a log record into one finished line of text and derives the log file stem from the program
// path. LineFormatter and my_format both go through format_line, so sinks and direct callers get
// identical lines. It writes the time, level and source place, then passes the message through
// append_escaped, leaving its own final line feed as the only one the message can add. Each
// formatted line also refreshes the UTC offset that the fatal signal handler reads.
std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARN";
    default:
      return "ERROR";  // err, critical (and off, which nobody logs at)
  }
}

// Messages carry paths and texts from the page: a line break or another control character
// in them must not start what reads as a new line of the log (or move a terminal's cursor).
// Tabs stay as they are; C1 controls are escaped like C0 ones.
void append_escaped(spdlog::memory_buf_t& out, std::string_view message) {
  // Start of the run not yet copied. For "a\nb" the break at index 1 flushes "a", writes the
  // escape and moves this to 2; the last flush adds "b".
  std::size_t plain = 0;
  auto flush = [&](std::size_t end) { out.append(message.data() + plain, message.data() + end); };
  auto put = [&](std::string_view s) { out.append(s.data(), s.data() + s.size()); };
  for (std::size_t i = 0; i < message.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(message[i]);
    unsigned code = c;
    std::size_t width = 1;
    if (c == 0xC2 && i + 1 < message.size()) {
      unsigned char next = static_cast<unsigned char>(message[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        code = next;
        width = 2;
      }
    }
    // A lone byte from 0x80 to 0x9F is no control here: it may continue another character, as in
    // E2 80 93.
    bool control = (code < 0x20 && code != '\t') || code == 0x7F || (width == 2);
    if (!control) continue;
    flush(i);
    switch (code) {
      case '\n':
        put("\\n");
        break;
      case '\r':
        put("\\r");
        break;
      case 0:
        put("\\0");
        break;
      default:
        fmt::format_to(fmt::appender(out), "\\u{{{:x}}}", code);
    }
    i += width - 1;
    plain = i + 1;
  }
  flush(message.size());
}

}  // namespace

void format_line(spdlog::memory_buf_t& out, SysClock::time_point now,
                 spdlog::level::level_enum level, const char* file, int line,
                 std::string_view message) {
  // Rounding down keeps the microseconds non-negative before 1970 too: -0.25 s gives second -1 and
  // 750000.
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  std::tm tm{};
  // On failure tm is zeroed, the line starts with "[01-00 00:00:00" and the previous offset stays.
  if (local_time(SysClock::to_time_t(secs), tm))
    g_utc_offset.store(tm.tm_gmtoff, std::memory_order_relaxed);
  fmt::format_to(fmt::appender(out), "[{:02}-{:02} {:02}:{:02}:{:02}.{:06}] ", tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  std::string_view lvl = level_name(level);
  out.append(lvl.data(), lvl.data() + lvl.size());
  out.push_back(' ');
  out.push_back('[');
  std::string_view name =
      file && *file ? std::string_view(file_name_of(file)) : std::string_view("<unnamed>");
  out.append(name.data(), name.data() + name.size());
  fmt::format_to(fmt::appender(out), ":{}] ", line > 0 ? line : 0);
  append_escaped(out, message);
  out.push_back('\n');
}

void my_format(std::string& out, SysClock::time_point now, spdlog::level::level_enum level,
               const char* file, int line, std::string_view message) {
  spdlog::memory_buf_t buf;
  format_line(buf, now, level, file, line, message);
  out.append(buf.data(), buf.size());
}

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  format_line(dest, msg.time, msg.level, msg.source.filename, msg.source.line,
              std::string_view(msg.payload.data(), msg.payload.size()));
}

// The formatter holds no state, so a new one is a full copy.
std::unique_ptr<spdlog::formatter> LineFormatter::clone() const {
  return std::make_unique<LineFormatter>();
}

std::string base_name(std::string_view program) {
  auto slash = program.rfind('/');
  std::string_view name = slash == std::string_view::npos ? program : program.substr(slash + 1);
  // Without this, ".." would lose its last dot below and leave "." as the stem.
  if (name == "." || name == "..") name = {};
  auto dot = name.rfind('.');
  // A leading dot starts no extension: ".tool" stays whole, "tool.tar.gz" becomes "tool.tar".
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  std::string out = text::utf8_lossy(name);
  return out.empty() ? "kestrune" : out;
}

}  // namespace kestrune::init_log
