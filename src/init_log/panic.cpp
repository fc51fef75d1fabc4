// The panic hook: uncaught exceptions and fatal signals end up in the log.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "init_log/internal.hpp"
#include "text.hpp"

namespace kestrune::init_log {
namespace fs = std::filesystem;
using SysClock = std::chrono::system_clock;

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
