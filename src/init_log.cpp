#include "init_log.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <system_error>

#include <spdlog/sinks/stdout_sinks.h>

#include "text.hpp"

namespace kestrune::init_log {
namespace {
namespace fs = std::filesystem;
using SysClock = std::chrono::system_clock;

// Process-wide state. All of it is constant-initialised, so it is usable from any static
// initialiser, and the atomics are lock-free, so the signal handler may read them.
std::atomic<spdlog::logger*> g_logger{nullptr};
std::atomic<int> g_log_fd{-1};      // the current log file; its number survives rotations
std::atomic<long> g_utc_offset{0};  // seconds east of UTC, refreshed by every formatted line
std::atomic<bool> g_panic_logged{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<long>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free);

constexpr const char* file_name_of(const char* path) {
  const char* name = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/') name = p + 1;
  return name;
}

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

bool local_time(std::time_t t, std::tm& tm) {
  if (localtime_r(&t, &tm)) return true;
  tm = std::tm{};
  return false;
}

// "%Y-%m-%d_%H-%M-%S" local time, the stamp in rotated file names.
std::string file_stamp(SysClock::time_point tp) {
  std::tm tm{};
  local_time(SysClock::to_time_t(std::chrono::floor<std::chrono::seconds>(tp)), tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
  return std::string(buf, n);
}

SysClock::time_point to_time_point(std::int64_t sec, std::uint32_t nsec) {
  return SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(
      std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec)));
}

// When the file behind `fd` was created: its birth time where the file system records one,
// its last modification time otherwise.
SysClock::time_point creation_time(int fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME | STATX_MTIME, &stx) == 0) {
    if (stx.stx_mask & STATX_BTIME)
      return to_time_point(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec);
    if (stx.stx_mask & STATX_MTIME)
      return to_time_point(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec);
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0)
    return to_time_point(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
  return SysClock::now();
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Opens (creating when missing) a log file for appending. `created` tells whether this call
// made the file. Symbolic links are not followed and only regular files are accepted, so a
// stray FIFO or link in the folder cannot redirect or block the log.
int open_log(const fs::path& path, bool& created) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
  created = fd >= 0;
  if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), kFlags);
  if (fd < 0)
    throw std::runtime_error("cannot open the log file " + path.string() + ": " +
                             text::os_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::runtime_error("cannot open the log file " + path.string() + ": not a regular file");
  }
  ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);  // blocking writes from here on
  return fd;
}

std::uint64_t file_size(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Renames without replacing an existing file; fails with EEXIST when `to` exists.
int rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without RENAME_NOREPLACE: check first (racy, but only we write here).
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
}

struct Rotated {
  std::string stamp;  // "YYYY-MM-DD_HH-MM-SS", ordered like the time it names
  long counter;       // -1 without ".restart-NNNN"
  std::string name;
};

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// base + "_r" + stamp + [".restart-" + digits] + ".log"; the current file does not match.
bool parse_rotated(std::string_view name, const std::string& base, Rotated& out) {
  std::string prefix = base + "_r";
  if (name.size() < prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
  std::string_view rest = name.substr(prefix.size());
  constexpr std::string_view kShape = "0000-00-00_00-00-00";
  if (rest.size() < kShape.size() + 4) return false;
  std::string_view stamp = rest.substr(0, kShape.size());
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    if (kShape[i] == '0' ? !digit : stamp[i] != kShape[i]) return false;
  }
  std::string_view tail = rest.substr(kShape.size());
  long counter = -1;
  if (tail != ".log") {
    constexpr std::string_view kRestart = ".restart-";
    if (tail.size() <= kRestart.size() + 4 || tail.substr(0, kRestart.size()) != kRestart ||
        tail.substr(tail.size() - 4) != ".log")
      return false;
    std::string_view digits = tail.substr(kRestart.size(), tail.size() - kRestart.size() - 4);
    if (!all_digits(digits) || digits.size() > 9) return false;
    counter = std::stol(std::string(digits));
  }
  out = Rotated{std::string(stamp), counter, std::string(name)};
  return true;
}

std::vector<Rotated> list_rotated(const fs::path& dir, const std::string& base) {
  std::vector<Rotated> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    Rotated r;
    if (parse_rotated(it->path().filename().string(), base, r)) found.push_back(std::move(r));
  }
  return found;
}

std::string rotated_name(const std::string& base, const std::string& stamp, long counter) {
  if (counter < 0) return base + "_r" + stamp + ".log";
  return fmt::format("{}_r{}.restart-{:04}.log", base, stamp, counter);
}

long next_restart_counter(const fs::path& dir, const std::string& base, const std::string& stamp) {
  long highest = -1;
  for (const Rotated& r : list_rotated(dir, base))
    if (r.stamp == stamp) highest = std::max(highest, r.counter);
  return highest + 1;
}

// Problems of the file sink itself cannot go through the logger: they go to standard error.
void report(const std::string& what) {
  std::string line = "kestrune: log file: " + what + "\n";
  write_all(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The line

namespace {

// Messages carry paths and texts from the page: a line break or another control character
// in them must not start what reads as a new line of the log (or move a terminal's cursor).
// Tabs stay as they are; C1 controls are escaped like C0 ones.
void append_escaped(spdlog::memory_buf_t& out, std::string_view message) {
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
    bool control = (code < 0x20 && code != '\t') || code == 0x7F || (width == 2);
    if (!control) continue;
    flush(i);
    switch (code) {
      case '\n': put("\\n"); break;
      case '\r': put("\\r"); break;
      case 0: put("\\0"); break;
      default: fmt::format_to(fmt::appender(out), "\\u{{{:x}}}", code);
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
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  std::tm tm{};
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

std::unique_ptr<spdlog::formatter> LineFormatter::clone() const {
  return std::make_unique<LineFormatter>();
}

std::string base_name(std::string_view program) {
  auto slash = program.rfind('/');
  std::string_view name = slash == std::string_view::npos ? program : program.substr(slash + 1);
  if (name == "." || name == "..") name = {};
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  std::string out = text::utf8_lossy(name);
  return out.empty() ? "kestrune" : out;
}

// ---------------------------------------------------------------------------------------
// The files

std::vector<std::string> remove_old_rotated(const fs::path& dir, const std::string& base,
                                            std::size_t keep) {
  std::vector<Rotated> files = list_rotated(dir, base);
  std::sort(files.begin(), files.end(), [](const Rotated& a, const Rotated& b) {
    return a.stamp != b.stamp ? a.stamp > b.stamp : a.counter > b.counter;  // newest first
  });
  std::vector<std::string> failed;
  for (std::size_t i = keep; i < files.size(); ++i) {
    if (::unlink((dir / files[i].name).c_str()) != 0 && errno != ENOENT)
      failed.push_back(files[i].name + ": " + text::os_error(errno));
  }
  return failed;
}

RotatingFileSink::RotatingFileSink(fs::path dir, std::string base, Clock clock)
    : base_sink(std::make_unique<LineFormatter>()),
      dir_(std::move(dir)),
      base_(std::move(base)),
      clock_(std::move(clock)) {
  bool created = false;
  fd_ = open_log(current_path(), created);
  created_ = created ? now() : creation_time(fd_);
  size_ = file_size(fd_);
  for (const std::string& f : remove_old_rotated(dir_, base_, kKeepRotated))
    report("cannot delete " + f);
  try {
    cleanup_thread_ = std::thread([this] { cleanup_loop(); });
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

RotatingFileSink::~RotatingFileSink() {
  {
    std::lock_guard<std::mutex> lk(cleanup_mutex_);
    stopping_ = true;
  }
  cleanup_cv_.notify_all();
  cleanup_thread_.join();
  ::close(fd_);
}

fs::path RotatingFileSink::current_path() const {
  return dir_ / (base_ + "_rCURRENT.log");
}

SysClock::time_point RotatingFileSink::now() const {
  return clock_ ? clock_() : SysClock::now();
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (size_ >= rotate_at_) rotate();
  spdlog::memory_buf_t buf;
  formatter_->format(msg, buf);
  if (!write_all(fd_, buf.data(), buf.size()))
    spdlog::throw_spdlog_ex("cannot write the log file " + current_path().string(), errno);
  size_ += buf.size();
}

void RotatingFileSink::rotate() {
  const fs::path current = current_path();
  const std::string stamp = file_stamp(created_);
  long counter = -1;
  struct stat st {};
  if (::lstat((dir_ / rotated_name(base_, stamp, -1)).c_str(), &st) == 0)
    counter = next_restart_counter(dir_, base_, stamp);
  int err = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (rename_noreplace(current, dir_ / rotated_name(base_, stamp, counter)) == 0) {
      err = 0;
      break;
    }
    err = errno;
    if (err != EEXIST) break;
    // Someone took the name between our look and the rename.
    counter = counter < 0 ? next_restart_counter(dir_, base_, stamp) : counter + 1;
  }
  if (err != 0) {
    if (!failure_reported_)
      report("cannot rotate " + current.string() + ": " + text::os_error(err));
    failure_reported_ = true;
    rotate_at_ = size_ + kRotateBytes;
    return;
  }

  // Until the new file is open, `fd_` still writes to the renamed one, so no line is lost.
  try {
    bool created = false;
    int fresh = open_log(current, created);
    auto created_at = created ? now() : creation_time(fresh);
    // dup3 keeps the descriptor number, which the signal handler may be using right now
    // (and, unlike dup2, keeps it closed on exec, so children never inherit the log).
    if (::dup3(fresh, fd_, O_CLOEXEC) < 0) {
      int e = errno;
      ::close(fresh);
      throw std::runtime_error("cannot switch to the new log file: " + text::os_error(e));
    }
    ::close(fresh);
    created_ = created_at;
    size_ = file_size(fd_);
    rotate_at_ = kRotateBytes;
  } catch (const std::exception& e) {
    if (!failure_reported_) report(e.what());
    failure_reported_ = true;
    rotate_at_ = size_ + kRotateBytes;
  }
  request_cleanup();
}

void RotatingFileSink::request_cleanup() {
  {
    std::lock_guard<std::mutex> lk(cleanup_mutex_);
    ++cleanup_requested_;
  }
  cleanup_cv_.notify_all();
}

void RotatingFileSink::wait_for_cleanup() {
  std::unique_lock<std::mutex> lk(cleanup_mutex_);
  const std::uint64_t target = cleanup_requested_;
  cleanup_cv_.wait(lk, [&] { return cleanup_done_ >= target; });
}

void RotatingFileSink::cleanup_loop() {
  std::unique_lock<std::mutex> lk(cleanup_mutex_);
  for (;;) {
    cleanup_cv_.wait(lk, [&] { return stopping_ || cleanup_requested_ > cleanup_done_; });
    if (cleanup_requested_ > cleanup_done_) {
      const std::uint64_t target = cleanup_requested_;
      lk.unlock();
      for (const std::string& f : remove_old_rotated(dir_, base_, kKeepRotated))
        KLOG_WARN("Cannot delete old log file {}", f);
      lk.lock();
      cleanup_done_ = target;
      cleanup_cv_.notify_all();
    } else {
      return;  // stopping, nothing pending
    }
  }
}

// ---------------------------------------------------------------------------------------
// Start-up

void init(const std::string& work_dir, const std::string& program) {
  static std::mutex init_mutex;
  std::lock_guard<std::mutex> lk(init_mutex);
  if (g_logger.load(std::memory_order_acquire)) return;

  const fs::path logs = work_dir + "/logs";
  std::error_code ec;
  fs::create_directories(logs, ec);
  if (ec)
    throw std::runtime_error("cannot create the log folder " + logs.string() + ": " +
                             text::os_error(ec.value()));
  if (!fs::is_directory(logs, ec))
    throw std::runtime_error("cannot use the log folder " + logs.string() + ": not a folder");

  auto file = std::make_shared<RotatingFileSink>(logs, base_name(program));
  auto errors = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  errors->set_level(spdlog::level::err);
  auto logger = std::make_shared<spdlog::logger>("kestrune", spdlog::sinks_init_list{file, errors});
  logger->set_formatter(std::make_unique<LineFormatter>());
  logger->set_level(spdlog::level::info);

  // The handle lives for the whole process on purpose: threads may still log while static
  // objects are destroyed at exit.
  static std::shared_ptr<spdlog::logger>* handle = nullptr;
  handle = new std::shared_ptr<spdlog::logger>(logger);
  g_log_fd.store(file->fd());
  g_logger.store(handle->get(), std::memory_order_release);
  // Libraries that log through spdlog's default logger end up in our file, never on stdout.
  spdlog::set_default_logger(logger);

  install_panic_hook();
}

}  // namespace kestrune::init_log

namespace kestrune::log {
spdlog::logger* get() {
  if (spdlog::logger* l = init_log::g_logger.load(std::memory_order_acquire)) return l;
  // No sinks and level off: a record costs one level check.
  static spdlog::logger* const dropped = [] {
    auto* l = new spdlog::logger("dropped");
    l->set_level(spdlog::level::off);
    return l;
  }();
  return dropped;
}
}  // namespace kestrune::log

// ---------------------------------------------------------------------------------------
// The panic hook

namespace kestrune::init_log {
namespace {

std::terminate_handler g_previous_terminate = nullptr;
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction g_previous_actions[std::size(kFatalSignals)];

void log_panic(const char* file, int line, std::string_view message) {
  try {
    log::get()->log(spdlog::source_loc{__FILE__, __LINE__, ""}, spdlog::level::err,
                    "Panic at {}:{}: {}", file, line, message);
  } catch (...) {
  }
}

// Where and why: exceptions carry no throw location in C++, except our LocatedError.
struct Failure {
  std::string message = "<non-string panic payload>";
  const char* file = "<unknown>";
  int line = 0;
};

Failure describe_current_exception() {
  Failure f;
  std::exception_ptr ep = std::current_exception();
  if (!ep) return f;
  try {
    std::rethrow_exception(ep);
  } catch (const LocatedError& e) {
    f.message = e.what();
    f.file = e.file();
    f.line = e.line();
  } catch (const std::exception& e) {
    f.message = e.what();
  } catch (const std::string& s) {
    f.message = s;
  } catch (const char* s) {
    if (s) f.message = s;
  } catch (...) {
  }
  return f;
}

[[noreturn]] void on_terminate() {
  static std::atomic<bool> entered{false};
  thread_local bool in_handler = false;
  if (in_handler) std::abort();  // our own reporting failed
  in_handler = true;
  if (entered.exchange(true)) {
    // Another thread is reporting its failure and will end the process.
    for (;;) ::pause();
  }
  try {
    Failure f = describe_current_exception();
    log_panic(f.file, f.line, f.message);
  } catch (...) {
  }
  g_panic_logged.store(true);  // the SIGABRT that follows is already accounted for
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

// --- async-signal-safe pieces -----------------------------------------------------------

struct SignalLine {
  char data[512];
  std::size_t size = 0;
  void put(const char* s) {
    while (*s && size < sizeof data - 1) data[size++] = *s++;
  }
  void put_uint(unsigned long long v, int width) {
    char tmp[24];
    int k = 0;
    do {
      tmp[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v && k < 20);
    while (k < width && k < 20) tmp[k++] = '0';
    while (k > 0 && size < sizeof data - 1) data[size++] = tmp[--k];
  }
  void put_hex(std::uintptr_t v) {
    put("0x");
    char tmp[2 * sizeof v];
    int k = 0;
    do {
      tmp[k++] = "0123456789abcdef"[v & 0xf];
      v >>= 4;
    } while (v);
    while (k > 0 && size < sizeof data - 1) data[size++] = tmp[--k];
  }
};

// Month and day of a day count since 1970-01-01 (H. Hinnant's civil_from_days).
void month_day(long long days, unsigned& month, unsigned& day) {
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
}

const char* signal_text(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV (invalid memory access)";
    case SIGBUS:
      return "SIGBUS (bus error)";
    case SIGFPE:
      return "SIGFPE (arithmetic fault)";
    case SIGILL:
      return "SIGILL (illegal instruction)";
    case SIGABRT:
      return "SIGABRT (aborted)";
    default:
      return "unknown";
  }
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
  const int saved_errno = errno;
  const bool already_logged = sig == SIGABRT && g_panic_logged.load();
  if (!already_logged) {
    g_panic_logged.store(true);
    SignalLine b;
    // Local time from the offset the last formatted line used: localtime_r is not safe here.
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    long long local = static_cast<long long>(ts.tv_sec) + g_utc_offset.load();
    long long days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
    long long sod = local - days * 86400;
    unsigned month = 0, day = 0;
    month_day(days, month, day);
    b.put("[");
    b.put_uint(month, 2);
    b.put("-");
    b.put_uint(day, 2);
    b.put(" ");
    b.put_uint(static_cast<unsigned long long>(sod / 3600), 2);
    b.put(":");
    b.put_uint(static_cast<unsigned long long>(sod / 60 % 60), 2);
    b.put(":");
    b.put_uint(static_cast<unsigned long long>(sod % 60), 2);
    b.put(".");
    b.put_uint(static_cast<unsigned long long>(ts.tv_nsec / 1000), 6);
    b.put("] ERROR [");
    b.put(file_name_of(__FILE__));
    b.put(":");
    b.put_uint(__LINE__, 0);
    b.put("] Panic at <unknown>:0: fatal signal ");
    b.put(signal_text(sig));
    if (info && info->si_code > 0 &&
        sig != SIGABRT) {  // raised by a fault: the address means something
      b.put(" at ");
      b.put_hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
    }
    b.data[b.size++] = '\n';
    const int fd = g_log_fd.load();
    if (fd >= 0) write_all(fd, b.data, b.size);
    write_all(STDERR_FILENO, b.data, b.size);
  }

  // Hand the signal to what was there before (a sanitizer, a crash reporter) or to the
  // default action, so the usual fatal report and exit status follow.
  const struct sigaction* previous = nullptr;
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i)
    if (kFatalSignals[i] == sig) previous = &g_previous_actions[i];
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  const bool chain = previous && previous->sa_handler != SIG_DFL && previous->sa_handler != SIG_IGN;
  ::sigaction(sig, chain ? previous : &fallback, nullptr);
  errno = saved_errno;
  // A fault repeats when the instruction runs again after we return; a signal sent by a
  // process (raise, abort, kill) must be sent again. It stays blocked until we return.
  if (!info || info->si_code <= 0) ::raise(sig);
}

void install_signal_handlers() {
  // The handler must run even when the stack itself is what overflowed. sigaltstack is per
  // thread: this covers the thread that starts logging (the main thread); elsewhere the
  // handler runs on the thread's own stack. An alternate stack set up by someone else
  // (a sanitizer) is kept.
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
    static void* alt_stack = nullptr;  // lives as long as the process
    const std::size_t size = std::max<std::size_t>(static_cast<std::size_t>(SIGSTKSZ), 64 * 1024);
    alt_stack = std::malloc(size);
    if (alt_stack) {
      stack_t ss{};
      ss.ss_sp = alt_stack;
      ss.ss_size = size;
      ::sigaltstack(&ss, nullptr);
    }
  }
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    struct sigaction sa {};
    sa.sa_sigaction = on_fatal_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    ::sigaction(kFatalSignals[i], &sa, &g_previous_actions[i]);
  }
}

}  // namespace

void install_panic_hook() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Prime the offset the signal handler uses, in case it runs before any line is logged.
    std::tm tm{};
    if (local_time(std::time(nullptr), tm)) g_utc_offset.store(tm.tm_gmtoff);
    g_previous_terminate = std::set_terminate(on_terminate);
    install_signal_handlers();
  });
}

[[noreturn]] void panic(std::string_view message, const char* file, int line) {
  // Thrown and caught here so the terminate handler (ours, then the standard one) sees a
  // located failure with its text, exactly like an uncaught LocatedError.
  try {
    throw LocatedError(std::string(message), file, line);
  } catch (...) {
    std::terminate();
  }
}

}  // namespace kestrune::init_log
