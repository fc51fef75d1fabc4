// The log line, the rotating log files, start-up of the process logger and the panic hook.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "init_log.hpp"
#include "support/test_support.hpp"

namespace kestrune::init_log {
namespace {
namespace fs = std::filesystem;
using kestrune::testing::read_file;
using kestrune::testing::RunResult;
using kestrune::testing::ScopedEnv;
using kestrune::testing::TempDir;
using kestrune::testing::write_file;
using SysClock = std::chrono::system_clock;
using namespace std::chrono_literals;

// The log rules' own numbers, written out so that a changed constant in the code fails here.
constexpr std::size_t kRotateAt = 5 * 1024 * 1024;  // a file rotates at 5 MiB
constexpr std::size_t kKeep = 3;                    // rotated files kept

#if defined(__SANITIZE_ADDRESS__)
// GCC defines the macro above under -fsanitize=address. The panic tests then accept any non-zero
// exit status, because the sanitizer may end the process itself.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr const char* kProgram = "/opt/tools/logtest.bin";  // gives the base name "logtest"
constexpr const char* kChildTz = "<+0530>-5:30";            // not UTC, no daylight saving
// POSIX time zone strings count hours west of UTC as positive, so the "-5:30" above means 5 h 30
// min ahead of UTC, or 19800 s. The two constants must change together.
constexpr long kChildTzOffset = 5 * 3600 + 30 * 60;

// ---------------------------------------------------------------------------------------
// Child cases. The logger and the panic hook are process-wide and a panic ends the process,
// so these run in a fresh copy of this binary that picks its case from the environment
// before gtest starts (so its standard output holds only what the logger would print).

void throw_located() {
  // kLocatedLine takes its own line number minus 2, so this throw must stay exactly two lines
  // above it. A line added between them would make the throw_located case expect the wrong number.
  throw LocatedError("located boom");
}
constexpr int kLocatedLine = __LINE__ - 2;

// A real invalid access, left uninstrumented so that the sanitized build reaches the signal too
// instead of reporting the null pointer itself.
__attribute__((no_sanitize("address"), no_sanitize("undefined"))) void store_to_null() {
  volatile int* volatile p = nullptr;  // both volatile: the compiler may neither assume nor drop it
  *p = 1;
}

[[noreturn]] void panic_with_macro() {
  // The same rule holds here: kPanicMacroLine counts two lines back to this macro.
  KESTRUNE_PANIC("macro boom");
}
constexpr int kPanicMacroLine = __LINE__ - 2;

// Runs one named case and returns the exit status for the process. The first four cases do their
// own set-up and return, while the others share one init and one ordinary log line and then end
// the process in different ways.
int child_main(std::string_view name, const std::string& dir) {
  // Crashing on purpose: no core files.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);

  if (name == "lines") {
    // No logger is set up yet; the tests expect this line neither in the file nor on standard
    // error.
    KLOG_ERROR("before init");
    init(dir, kProgram);
    // The variable may be unset, and the formatter must not be handed a null string, hence the "?"
    // below.
    const char* run = std::getenv("KESTRUNE_LOG_RUN");
    KLOG_INFO("run {} info line", run ? run : "?");
    KLOG_WARN("warn line");
    KLOG_DEBUG("debug line");
    KLOG_ERROR("error line {}", 42);
    // Goes around the macro to log without a source location, which must print as "<unnamed>:0".
    // The critical level must print as ERROR.
    log::get()->log(spdlog::source_loc{}, spdlog::level::critical, "critical line");
    log::get()->log(spdlog::source_loc{"frontend", 0, ""}, spdlog::level::info, "page line");
    // Uses spdlog's default logger. The test finds this line in the same file, so init has to
    // install its logger as the default too.
    spdlog::info("default logger line");
    return 0;
  }
  if (name == "init_twice") {
    init(dir + "/a", kProgram);
    init(dir + "/b", kProgram);
    KLOG_INFO("after the second init");
    return 0;
  }
  if (name == "init_fails") {
    try {
      init(dir, kProgram);
    } catch (const std::runtime_error& e) {
      // Reported on standard error because the test requires standard output to stay empty. Status
      // 3 tells this handled failure apart from success and from a crash.
      std::fprintf(stderr, "init failed: %s\n", e.what());
      return 3;
    }
    return 0;
  }
  if (name == "rotate") {
    init(dir, kProgram);
    const std::string big(1 << 20, 'x');
    for (int i = 0; i < 5; ++i) KLOG_INFO("{}", big);  // the file now holds more than 5 MiB
    // The size is checked before a line is written. Four lines of 1 MiB are still under the limit
    // and the fifth passes it, so this sixth line is the one that starts the new file.
    KLOG_INFO("first line of the new file");
    return 0;
  }

  // The cases from here on fail on purpose after a normal start, so the log file holds an ordinary
  // line before the panic line.
  init(dir, kProgram);
  KLOG_INFO("before the failure");
  if (name == "throw_runtime") throw std::runtime_error("runtime boom");
  // An exception that leaves a thread's function calls std::terminate, so the hook has to work on
  // threads other than the main one.
  if (name == "throw_in_thread")
    std::thread([] { throw std::runtime_error("thread boom"); }).join();
  // Neither a std::exception nor text, so the hook has no message to show and must use its
  // placeholder.
  if (name == "throw_int") throw 42;
  if (name == "throw_string") throw std::string("string boom");
  if (name == "throw_literal") throw "literal boom";
  if (name == "throw_located") throw_located();
  // Terminates with no exception in flight, which must give the same placeholder as a payload that
  // is not a string.
  if (name == "terminate") std::terminate();
  if (name == "panic_macro") panic_with_macro();
  // A raised signal has no faulting address, so the expected line names only the signal. The
  // null_store case below covers a real fault.
  if (name == "raise_segv") ::raise(SIGSEGV);
  if (name == "raise_bus") ::raise(SIGBUS);
  if (name == "raise_fpe") ::raise(SIGFPE);
  if (name == "raise_ill") ::raise(SIGILL);
  if (name == "abort") std::abort();
  if (name == "null_store") store_to_null();
  return 99;  // unknown case, or a failure that did not end the process
}

// Runs during static initialisation. In a child, std::exit ends the process inside the
// initialiser, so main and gtest are never reached; in a normal run the variable is unset and this
// just yields false. Globals defined further down are not initialised yet at this point, so
// child_main must not use them.
[[maybe_unused]] const bool kRunsAsChild = [] {
  const char* name = std::getenv("KESTRUNE_LOG_CHILD");
  if (!name) return false;
  const char* dir = std::getenv("KESTRUNE_LOG_DIR");
  std::exit(child_main(name, dir ? dir : "."));
}();

// Starts this same binary again with the case name and folder in its environment. Both are set
// after the caller's entries, so a caller cannot override them through env.
RunResult run_child(const std::string& name, const fs::path& dir,
                    std::map<std::string, std::string> env = {}) {
  env["KESTRUNE_LOG_CHILD"] = name;
  env["KESTRUNE_LOG_DIR"] = dir.string();
  // The link is resolved here in the test process and gives the path of the running test binary.
  return kestrune::testing::run({fs::read_symlink("/proc/self/exe").string()}, env);
}

// ---------------------------------------------------------------------------------------
// Helpers

// Sets TZ for the scope; localtime_r reads TZ only through tzset.
class TzScope {
 public:
  // The variable has to be set before tzset reads it.
  explicit TzScope(const char* tz) : env_(std::make_unique<ScopedEnv>("TZ", tz)) { tzset(); }
  ~TzScope() {
    // The old value must be back in the environment before tzset reads it again. A plain member
    // would be restored only after this destructor body, too late for the call, which is why env_
    // is a pointer.
    env_.reset();
    tzset();
  }

 private:
  std::unique_ptr<ScopedEnv> env_;
};

SysClock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s, long us = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
         microseconds{us};
}

// strftime of `tp` shifted by `offset` seconds, read as UTC.
std::string stamp(SysClock::time_point tp, long offset, const char* format) {
  // Shifting the time and then formatting it as UTC gives the child's local time without touching
  // this process's own zone. With an offset of 19800, 07:08:09 becomes 12:38:09.
  std::time_t t = SysClock::to_time_t(tp) + offset;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  // strftime returns the number of characters written, which sets the length of the string.
  return std::string(buf, std::strftime(buf, sizeof buf, format, &tm));
}

// A final newline adds no empty line, so "a\nb" and "a\nb\n" both give two lines. Empty lines in
// the middle are kept, and empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// A set, because a directory is listed in no fixed order; the tests can then compare it directly
// with the expected names.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

std::vector<std::string> matching(const std::vector<std::string>& lines,
                                  const std::string& needle) {
  std::vector<std::string> found;
  for (const auto& l : lines)
    if (l.find(needle) != std::string::npos) found.push_back(l);
  return found;
}

// "[MM-DD HH:MM:SS.ffffff] LEVEL [file:line] " at the start of a line.
const ::testing::Matcher<std::string> kLinePrefix = ::testing::MatchesRegex(
    R"(\[[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}\] (ERROR|WARN|INFO) \[[^]:]+:[0-9]+\] .*)");

// ---------------------------------------------------------------------------------------
// The line

TEST(LogLine, FormatTable) {
  // With UTC as the local zone, the stamps in the table equal the time passed in.
  TzScope tz("UTC0");
  const auto t = utc(2024, 3, 5, 7, 8, 9, 12345);
  struct Case {
    spdlog::level::level_enum level;
    const char* file;
    int line;
    // Control characters are written as escapes, including the two-byte ones U+0085 and U+009B.
    // Tabs, the no-break space, U+2028 and a lone lead byte pass unchanged, and so does a
    // backslash that is already in the text.
    std::string message;
    std::string want;
  };
  // The path is cut at the last forward slash only, so a name with backslashes stays whole after
  // that point. A null or empty file name becomes "<unnamed>", a negative line becomes 0, and the
  // 12345 microseconds are padded to 012345.
  const std::vector<Case> cases = {
      {spdlog::level::info, "/work/main/src/storage.cpp", 66, "hello",
       "[03-05 07:08:09.012345] INFO [storage.cpp:66] hello\n"},
      {spdlog::level::warn, "storage.cpp", 1, "w",
       "[03-05 07:08:09.012345] WARN [storage.cpp:1] w\n"},
      {spdlog::level::err, nullptr, 0, "no location",
       "[03-05 07:08:09.012345] ERROR [<unnamed>:0] no location\n"},
      {spdlog::level::critical, "", 0, "crit",
       "[03-05 07:08:09.012345] ERROR [<unnamed>:0] crit\n"},
      {spdlog::level::debug, "C:\\src\\win.cpp", 7, "d",
       "[03-05 07:08:09.012345] DEBUG [C:\\src\\win.cpp:7] d\n"},
      {spdlog::level::trace, "a/b\\c.cpp", 8, "t",
       "[03-05 07:08:09.012345] TRACE [b\\c.cpp:8] t\n"},
      {spdlog::level::info, "frontend", 0, "page said hi",
       "[03-05 07:08:09.012345] INFO [frontend:0] page said hi\n"},
      {spdlog::level::info, nullptr, 42, "line only",
       "[03-05 07:08:09.012345] INFO [<unnamed>:42] line only\n"},
      {spdlog::level::info, "x.cpp", -3, "negative",
       "[03-05 07:08:09.012345] INFO [x.cpp:0] negative\n"},
      {spdlog::level::info, "x.cpp", 1, "", "[03-05 07:08:09.012345] INFO [x.cpp:1] \n"},
      // Control characters in a message cannot start another line or move a terminal's cursor.
      {spdlog::level::info, "x.cpp", 1, "  two\nlines  ",
       "[03-05 07:08:09.012345] INFO [x.cpp:1]   two\\nlines  \n"},
      {spdlog::level::info, "x.cpp", 1, "a\r\nb\rc",
       "[03-05 07:08:09.012345] INFO [x.cpp:1] a\\r\\nb\\rc\n"},
      {spdlog::level::info, "x.cpp", 1, std::string("nul\0|\x1b[2K|\x7f|\x01", 13),
       "[03-05 07:08:09.012345] INFO [x.cpp:1] nul\\0|\\u{1b}[2K|\\u{7f}|\\u{1}\n"},
      {spdlog::level::info, "x.cpp", 1, "nel\xc2\x85|csi\xc2\x9b|\xc2\xa0|\xc2",
       "[03-05 07:08:09.012345] INFO [x.cpp:1] nel\\u{85}|csi\\u{9b}|\xc2\xa0|\xc2\n"},
      {spdlog::level::info, "x.cpp", 1, "tab\tand \\n and \xe2\x80\xa8",
       "[03-05 07:08:09.012345] INFO [x.cpp:1] tab\tand \\n and \xe2\x80\xa8\n"},
  };
  for (const Case& c : cases) {
    std::string out = "kept|";
    my_format(out, t, c.level, c.file, c.line, c.message);
    EXPECT_EQ(out, "kept|" + c.want);  // appends, never replaces

    // The spdlog formatter gives the same line from a record.
    spdlog::details::log_msg msg(t, spdlog::source_loc{c.file, c.line, ""}, "any", c.level,
                                 c.message);
    // Formats through a clone, since spdlog copies a formatter this way when it hands one to
    // several sinks. The copy must produce the same line.
    spdlog::memory_buf_t buf;
    LineFormatter().clone()->format(msg, buf);
    // The buffer has no terminating null, so the string is built from its size.
    EXPECT_EQ(std::string(buf.data(), buf.size()), c.want);
  }
}

TEST(LogLine, LocalTimeAndSixFractionDigits) {
  struct Case {
    const char* tz;
    SysClock::time_point t;
    std::string want_stamp;
  };
  // "JST-9" is nine hours ahead, so 07:08:09 prints as 16:08:09. "<-03>3" is three hours behind
  // and moves 01:00 on 1 March 2024 back to 22:00 on 29 February. The extra 999 ns must vanish,
  // because rounding up would carry into the next second.
  const std::vector<Case> cases = {
      {"UTC0", utc(2024, 3, 5, 7, 8, 9), "[03-05 07:08:09.000000]"},
      {"UTC0", utc(2024, 3, 5, 7, 8, 9, 1), "[03-05 07:08:09.000001]"},
      {"UTC0", utc(2024, 3, 5, 7, 8, 9, 999999) + 999ns,
       "[03-05 07:08:09.999999]"},  // cut, not rounded
      {"JST-9", utc(2024, 3, 5, 7, 8, 9, 500000), "[03-05 16:08:09.500000]"},
      {"<-03>3", utc(2024, 3, 1, 1, 0, 0), "[02-29 22:00:00.000000]"},  // back over a leap day
      {"UTC0", utc(2023, 12, 31, 23, 59, 59, 999999), "[12-31 23:59:59.999999]"},
  };
  for (const Case& c : cases) {
    // Each case sets its own zone, and the scope puts the old one back before the next case
    // starts.
    TzScope tz(c.tz);
    std::string out;
    my_format(out, c.t, spdlog::level::info, "f.cpp", 3, "m");
    EXPECT_EQ(out, c.want_stamp + " INFO [f.cpp:3] m\n") << c.tz;
  }
}

TEST(LogLine, BaseNameTable) {
  // Only the last extension is dropped, so "b.c.d" gives "b.c", and a leading dot does not start
  // an extension. A backslash is not a separator, an invalid UTF-8 byte becomes U+FFFD, and a path
  // without a file name gives "kestrune".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/kestrune", "kestrune"},
      {"kestrune", "kestrune"},
      {"./bin/kestrune.exe", "kestrune"},
      {"a/b.c.d", "b.c"},
      {".hidden", ".hidden"},
      {"C:\\apps\\k.exe", "C:\\apps\\k"},
      {"/x/ab\xff.bin", "ab\xEF\xBF\xBD"},
      {"", "kestrune"},
      {"/usr/bin/", "kestrune"},
  };
  for (const auto& [program, want] : cases) EXPECT_EQ(base_name(program), want) << program;
}

// ---------------------------------------------------------------------------------------
// The files, with a sink of our own and a clock we control

class SinkTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // File names use local time, so the zone is fixed to keep the expected names the same on every
  // machine.
  TzScope tz{"UTC0"};
  // The sinks read this member each time they ask for the time, so a test moves their clock by
  // assigning to it.
  SysClock::time_point clock = utc(2024, 3, 5, 7, 8, 9);
  const std::string big = std::string(1 << 20, 'x');

  std::unique_ptr<RotatingFileSink> make_sink() {
    // The lambda holds a pointer to the fixture, so a sink must not outlive its test.
    return std::make_unique<RotatingFileSink>(tmp.path(), "app", [this] { return clock; });
  }
  static void write(RotatingFileSink& sink, std::string_view message) {
    // The time inside a line comes from the real clock. Only the file names follow the controlled
    // one, so the tests compare just the ends of the lines.
    spdlog::details::log_msg msg(SysClock::now(), spdlog::source_loc{"t.cpp", 1, ""}, "t",
                                 spdlog::level::info, message);
    sink.log(msg);
  }
  // Fills the current file past the limit; the next line rotates it.
  void fill(RotatingFileSink& sink) {
    // Five messages of 1 MiB plus their prefixes pass 5 MiB, while four do not, so an empty file
    // takes all five without rotating.
    for (int i = 0; i < 5; ++i) write(sink, big);
  }
  fs::path at(const std::string& name) const { return tmp.path() / name; }
  // Returns everything except the current file, so unrelated files in the folder would be
  // included.
  std::set<std::string> rotated() const {
    std::set<std::string> names = names_in(tmp.path());
    names.erase("app_rCURRENT.log");
    return names;
  }
};

TEST_F(SinkTest, RotatedNameTakesTheCreationTimeAndARestartCounterWhenTaken) {
  const std::string plain = "app_r2024-03-05_07-08-09.log";
  struct Case {
    std::vector<std::string> existing;
    std::string want;
  };
  // The counter continues after the highest one found: with 0005 present the next is 0006, and
  // gaps are not filled. It starts only if the plain name exists, so a lone restart file does not
  // matter, nor does a file with another base name, suffix or second.
  const std::vector<Case> cases = {
      {{}, plain},
      {{plain}, "app_r2024-03-05_07-08-09.restart-0000.log"},
      {{plain, "app_r2024-03-05_07-08-09.restart-0000.log"},
       "app_r2024-03-05_07-08-09.restart-0001.log"},
      {{plain, "app_r2024-03-05_07-08-09.restart-0005.log"},
       "app_r2024-03-05_07-08-09.restart-0006.log"},
      {{"app_r2024-03-05_07-08-09.restart-0000.log"},
       plain},  // only the plain name counts as taken
      {{"other_r2024-03-05_07-08-09.log", plain + ".bak"}, plain},
      {{"app_r2024-03-05_07-08-08.log"}, plain},  // another second
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const auto& name : c.existing) write_file(dir.path() / name, "old " + name);
    {
      // The inner scope destroys the sink before the files are read.
      RotatingFileSink sink(dir.path(), "app", [this] { return clock; });
      for (int i = 0; i < 5; ++i) write(sink, big);
      write(sink, "after the rotation");
      // Old files are cleaned up separately after a rotation, so the test waits for that to finish
      // before it looks at the folder.
      sink.wait_for_cleanup();
    }
    ASSERT_TRUE(fs::exists(dir.path() / c.want)) << c.want;
    // The size proves that this is the file that was filled, not a new one created under the name.
    EXPECT_GE(fs::file_size(dir.path() / c.want), kRotateAt);
    EXPECT_THAT(read_file(dir.path() / "app_rCURRENT.log"),
                ::testing::EndsWith("] INFO [t.cpp:1] after the rotation\n"));
    for (const auto& name : c.existing)  // nothing overwritten
      if (fs::exists(dir.path() / name)) {
        EXPECT_EQ(read_file(dir.path() / name), "old " + name);
      }
  }
}

TEST_F(SinkTest, RotatesBeforeTheLineAfterTheLimitIsReached) {
  // The check before each line asks whether the file has already reached the limit. One byte below
  // it, "first" is still appended and "second" rotates; exactly at the limit, "first" rotates and
  // both lines land in the new file.
  for (std::size_t prefill : {kRotateAt - 1, kRotateAt}) {
    TempDir dir;
    const std::string old(prefill, 'o');
    write_file(dir.path() / "app_rCURRENT.log", old);
    // No clock is passed here and the existing file supplies its own creation time, so the test
    // finds the rotated name in the folder instead of predicting it.
    RotatingFileSink sink(dir.path(), "app");
    write(sink, "first");
    write(sink, "second");
    sink.wait_for_cleanup();
    std::set<std::string> names = names_in(dir.path());
    names.erase("app_rCURRENT.log");
    ASSERT_EQ(names.size(), 1u) << prefill;
    const std::string rotated = read_file(dir.path() / *names.begin());
    const std::string current = read_file(dir.path() / "app_rCURRENT.log");
    ASSERT_EQ(rotated.substr(0, prefill), old);
    if (prefill < kRotateAt) {  // still below: "first" is appended, "second" starts the new file
      EXPECT_THAT(rotated.substr(prefill), ::testing::EndsWith("] INFO [t.cpp:1] first\n"));
      EXPECT_THAT(lines_of(current),
                  ::testing::ElementsAre(::testing::EndsWith("] INFO [t.cpp:1] second")));
    } else {
      EXPECT_EQ(rotated.size(), prefill);
      EXPECT_EQ(lines_of(current).size(), 2u);
    }
  }
}

TEST_F(SinkTest, AFileFoundAtStartIsNamedAfterItsOwnCreationTime) {
  write_file(at("app_rCURRENT.log"), std::string(kRotateAt, 'o'));
  // Access and modification time are both set to 2001. This call cannot change the birth time, so
  // the two possible sources for the name are far apart.
  const timespec times[2] = {{981173106, 0}, {981173106, 0}};  // 2001-02-03 04:05:06 UTC
  ASSERT_EQ(::utimensat(AT_FDCWD, at("app_rCURRENT.log").c_str(), times, 0), 0);
  struct statx stx {};
  ASSERT_EQ(::statx(AT_FDCWD, at("app_rCURRENT.log").c_str(), 0, STATX_BTIME, &stx), 0);
  // Not every file system records a birth time; the mask tells whether this one returned it.
  const bool has_birth_time = stx.stx_mask & STATX_BTIME;
  // Whole seconds are enough, as the file name is no finer than that.
  const SysClock::time_point born{std::chrono::seconds(stx.stx_btime.tv_sec)};
  // Let the wall clock move past the birth second, so a name taken from "now" differs.
  while (SysClock::now() < born + 1100ms) std::this_thread::sleep_for(20ms);

  auto sink = make_sink();  // its clock (2024) must not be used for a file it did not create
  // The file is already at the limit, so this first line rotates it.
  write(*sink, "line");
  sink->wait_for_cleanup();
  ASSERT_EQ(rotated().size(), 1u);
  const std::string name = *rotated().begin();
  if (has_birth_time) {
    EXPECT_EQ(name, "app_r" + stamp(born, 0, "%Y-%m-%d_%H-%M-%S") + ".log");
  } else {
    // Without a birth time the name must come from the modification time set above.
    EXPECT_EQ(name, "app_r2001-02-03_04-05-06.log");
  }
}

TEST_F(SinkTest, KeepsTheThreeNewestRotatedFiles) {
  // The clock at each rotation. A file is named after the clock when it was started (the
  // first one at 07:08:09), so the rotated names are 07-08-09, 08-00-00, 08-00-00.restart-0000,
  // 08-00-00.restart-0001 and 2024-03-06_00-00-00.
  const auto t1 = utc(2024, 3, 5, 8, 0, 0), t2 = utc(2024, 3, 6, 0, 0, 0);
  // Entry i is the time at which rotation i happens, and so the start time of the file that this
  // rotation opens.
  const std::vector<SysClock::time_point> clocks = {t1, t1, t1, t2, t2};
  auto sink = make_sink();
  for (std::size_t i = 0; i < clocks.size(); ++i) {
    fill(*sink);
    // The clock must move between filling the file and writing the marker. The marker's rotation
    // closes the old file under its earlier start time and opens the next one at the new time.
    clock = clocks[i];
    write(*sink, "marker " + std::to_string(i));
    sink->wait_for_cleanup();
    EXPECT_LE(rotated().size(), kKeep) << "after rotation " << i;
  }
  // Five files were rotated and the two oldest are gone, 07-08-09 and the plain 08-00-00. Within
  // one second the plain name counts as the oldest, followed by the restart files in counter
  // order.
  ASSERT_EQ(rotated(), (std::set<std::string>{"app_r2024-03-06_00-00-00.log",
                                              "app_r2024-03-05_08-00-00.restart-0001.log",
                                              "app_r2024-03-05_08-00-00.restart-0000.log"}));
  // No line was lost: each file starts with the marker written right after it was started.
  EXPECT_THAT(lines_of(read_file(at("app_r2024-03-06_00-00-00.log"))).front(),
              ::testing::EndsWith("] marker 3"));
  EXPECT_THAT(lines_of(read_file(at("app_r2024-03-05_08-00-00.restart-0001.log"))).front(),
              ::testing::EndsWith("] marker 2"));
  EXPECT_THAT(lines_of(read_file(at("app_rCURRENT.log"))),
              ::testing::ElementsAre(::testing::EndsWith("] marker 4")));
  EXPECT_TRUE(::fcntl(sink->fd(), F_GETFD) & FD_CLOEXEC)
      << "child processes would inherit the log file";
}

TEST_F(SinkTest, StartDeletesOldRotatedFilesAtOnceAndLeavesOthersAlone) {
  // Five files with three kept: the two from 2023 must go, while the plain 2024 name and its two
  // restart files stay.
  const std::vector<std::string> old = {
      "app_r2023-01-01_00-00-00.log", "app_r2023-06-01_00-00-00.log",
      "app_r2024-01-01_00-00-00.log", "app_r2024-01-01_00-00-00.restart-0000.log",
      "app_r2024-01-01_00-00-00.restart-0001.log"};
  // Near misses of the pattern: another base name, a stamp that is not a time, an extra suffix and
  // a counter that is not a number. Those dated 2020 are older than the real ones, so a loose
  // match would delete them first.
  const std::vector<std::string> unrelated = {
      "other_r2020-01-01_00-00-00.log", "app_rnot-a-time.log", "app_r2020-01-01_00-00-00.log.bak",
      "app_r2020-01-01_00-00-00.restart-x.log", "notes.txt"};
  for (const auto& n : old) write_file(at(n), n);
  for (const auto& n : unrelated) write_file(at(n), n);
  write_file(at("app_rCURRENT.log"), "line of an earlier run\n");

  auto sink = make_sink();  // no waiting: this clean-up is part of the start
  std::set<std::string> want = {"app_rCURRENT.log", "app_r2024-01-01_00-00-00.log",
                                "app_r2024-01-01_00-00-00.restart-0000.log",
                                "app_r2024-01-01_00-00-00.restart-0001.log"};
  want.insert(unrelated.begin(), unrelated.end());
  EXPECT_EQ(names_in(tmp.path()), want);
  write(*sink, "appended");
  // The current file of an earlier run is continued, not rotated or emptied, because it is still
  // below the limit.
  EXPECT_THAT(lines_of(read_file(at("app_rCURRENT.log"))),
              ::testing::ElementsAre("line of an earlier run",
                                     ::testing::EndsWith("] INFO [t.cpp:1] appended")));
}

TEST_F(SinkTest, LinesFromManyThreadsStayWholeAcrossARotation) {
  auto sink = std::shared_ptr<RotatingFileSink>(make_sink());
  spdlog::logger logger("threads", sink);
  logger.set_formatter(std::make_unique<LineFormatter>());
  // 8 x 300 = 2400 lines of about 3000 bytes make some 7.2 million bytes, above one limit of
  // 5242880 but below two. That is why exactly one rotation is expected.
  constexpr int kThreads = 8, kLines = 300;
  const std::string pad(3000, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // The thread number t is captured by value because the loop variable changes while the
      // threads start; the logger and the padding are shared by reference.
      for (int i = 0; i < kLines; ++i)
        logger.log(spdlog::source_loc{"t.cpp", 1, ""}, spdlog::level::info, "{} {} {}", t, i, pad);
    });
  for (auto& th : threads) th.join();
  sink->wait_for_cleanup();

  ASSERT_EQ(rotated().size(), 1u);  // 7 MB: exactly one rotation
  // The rotated file is read first and the current one is added after it, which puts the lines
  // back in the order they were written.
  std::vector<std::string> lines = lines_of(read_file(at(*rotated().begin())));
  for (const auto& l : lines_of(read_file(at("app_rCURRENT.log")))) lines.push_back(l);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  const std::string marker = "] INFO [t.cpp:1] ";
  for (const auto& l : lines) {
    auto pos = l.find(marker);
    // The opening bracket, 14 characters of date and time, the dot and 6 digits make 22
    // characters, so the marker must start there. Two lines mixed together would break this.
    ASSERT_EQ(pos, 22u) << l.substr(0, 80);
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(l.c_str() + pos + marker.size(), "%d %d", &t, &i), 2);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[t]++);  // in order per thread, none lost or doubled
    // The padding is the last field, so its length shows whether the line was cut short.
    EXPECT_EQ(l.size() - l.rfind(' ') - 1, pad.size());
  }
}

// A folder under the log file's name makes opening fail. The error must give both the path and the
// system's reason.
TEST_F(SinkTest, UnopenableFileThrowsAReadableError) {
  fs::create_directory(at("app_rCURRENT.log"));
  try {
    make_sink();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("cannot open the log file " +
                                               at("app_rCURRENT.log").string()));
    EXPECT_THAT(e.what(), ::testing::HasSubstr("Is a directory"));
  }
}

// ---------------------------------------------------------------------------------------
// The process logger, in child processes

TEST(InitLog, WritesInfoAndAboveToTheCurrentFileAndNothingToStandardOutput) {
  TempDir tmp;
  RunResult r = run_child("lines", tmp.path(), {{"KESTRUNE_LOG_RUN", "1"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(fs::is_directory(tmp.path() / "logs"));
  // Exactly one file: starting on an empty folder must not create a rotated one.
  EXPECT_EQ(names_in(tmp.path() / "logs"), std::set<std::string>{"logtest_rCURRENT.log"});
  const auto lines = lines_of(read_file(tmp.path() / "logs" / "logtest_rCURRENT.log"));
  // The child logs eight lines. The one before init and the debug line are dropped, which leaves
  // six.
  ASSERT_EQ(lines.size(), 6u) << read_file(tmp.path() / "logs" / "logtest_rCURRENT.log");
  for (const auto& l : lines) EXPECT_THAT(l, kLinePrefix);
  // The 21 characters are the stamp between the brackets, "MM-DD HH:MM:SS.ffffff".
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(
                            R"(\[.{21}\] INFO \[init_log_test\.cpp:[0-9]+\] run 1 info line)"));
  EXPECT_THAT(lines[1],
              ::testing::MatchesRegex(R"(\[.{21}\] WARN \[init_log_test\.cpp:[0-9]+\] warn line)"));
  EXPECT_THAT(lines[2], ::testing::MatchesRegex(
                            R"(\[.{21}\] ERROR \[init_log_test\.cpp:[0-9]+\] error line 42)"));
  EXPECT_THAT(lines[3], ::testing::EndsWith("] ERROR [<unnamed>:0] critical line"));
  EXPECT_THAT(lines[4], ::testing::EndsWith("] INFO [frontend:0] page line"));
  EXPECT_THAT(lines[5], ::testing::EndsWith("] INFO [<unnamed>:0] default logger line"));
}

TEST(InitLog, ErrorsAlsoGoToStandardErrorWarningsDoNot) {
  TempDir tmp;
  RunResult r = run_child("lines", tmp.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto err = lines_of(r.err);
  ASSERT_EQ(err.size(), 2u) << r.err;  // "before init" was dropped, not printed
  EXPECT_THAT(err[0], ::testing::MatchesRegex(
                          R"(\[.{21}\] ERROR \[init_log_test\.cpp:[0-9]+\] error line 42)"));
  EXPECT_THAT(err[1], ::testing::EndsWith("] ERROR [<unnamed>:0] critical line"));
  const std::string file = read_file(tmp.path() / "logs" / "logtest_rCURRENT.log");
  EXPECT_THAT(file, ::testing::HasSubstr("] WARN ["));
  EXPECT_THAT(file, ::testing::HasSubstr(err[0] + "\n"));  // the same line in both
}

TEST(InitLog, AppendsAcrossRunsAndCleansUpAtStart) {
  TempDir tmp;
  const fs::path logs = tmp.path() / "logs";
  // Four rotated files are put in place before the first run, one more than the number kept, so
  // its start must delete the oldest.
  for (const char* n : {"logtest_r2020-01-01_00-00-00.log", "logtest_r2020-01-02_00-00-00.log",
                        "logtest_r2020-01-03_00-00-00.log", "logtest_r2020-01-04_00-00-00.log"})
    write_file(logs / n, "old");
  ASSERT_EQ(run_child("lines", tmp.path(), {{"KESTRUNE_LOG_RUN", "1"}}).status, 0);
  ASSERT_EQ(run_child("lines", tmp.path(), {{"KESTRUNE_LOG_RUN", "2"}}).status, 0);
  const auto lines = lines_of(read_file(logs / "logtest_rCURRENT.log"));
  // Each run adds six lines, so the second run's output begins at index 6.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("run 1 info line"));
  EXPECT_THAT(lines[6], ::testing::EndsWith("run 2 info line"));
  EXPECT_EQ(names_in(logs),
            (std::set<std::string>{"logtest_rCURRENT.log", "logtest_r2020-01-02_00-00-00.log",
                                   "logtest_r2020-01-03_00-00-00.log",
                                   "logtest_r2020-01-04_00-00-00.log"}));
}

TEST(InitLog, SecondInitIsIgnored) {
  TempDir tmp;
  RunResult r = run_child("init_twice", tmp.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(read_file(tmp.path() / "a" / "logs" / "logtest_rCURRENT.log"),
              ::testing::HasSubstr("after the second init"));
  // The second folder must not even be created: the repeated call has to return before it touches
  // the file system.
  EXPECT_FALSE(fs::exists(tmp.path() / "b"));
}

TEST(InitLog, StartFailuresAreReadableErrors) {
  struct Case {
    const char* what;
    // Puts an obstacle in the way of the start. The child works in "w" inside the temporary
    // folder, so the obstacle can be that folder itself, its logs folder or the log file.
    std::function<void(const fs::path&)> prepare;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"work dir is a file", [](const fs::path& d) { write_file(d / "w", "file"); },
       "cannot create the log folder "},
      {"logs is a file", [](const fs::path& d) { write_file(d / "w" / "logs", "file"); },
       "cannot create the log folder "},
      {"current file is a folder",
       [](const fs::path& d) { fs::create_directories(d / "w" / "logs" / "logtest_rCURRENT.log"); },
       "cannot open the log file "},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    c.prepare(tmp.path());
    RunResult r = run_child("init_fails", tmp.path() / "w");
    // Status 3 is set only by the child's own catch block, so it shows that the error arrived as
    // an exception and did not end the process.
    EXPECT_EQ(r.status, 3) << c.what << ": " << r.err;
    EXPECT_THAT(r.err, ::testing::HasSubstr("init failed: " + c.want)) << c.what;
    EXPECT_THAT(r.err, ::testing::HasSubstr((tmp.path() / "w" / "logs").string())) << c.what;
    EXPECT_EQ(r.out, "");
  }
}

TEST(InitLog, RotatesAtFiveMebibytesUnderTheCreationTime) {
  TempDir tmp;
  // Cut to the whole second because the file name carries no fractions.
  const auto before = std::chrono::floor<std::chrono::seconds>(SysClock::now());
  RunResult r = run_child("rotate", tmp.path(), {{"TZ", kChildTz}});
  const auto after = SysClock::now();
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> names = names_in(tmp.path() / "logs");
  ASSERT_EQ(names.size(), 2u);
  ASSERT_EQ(names.count("logtest_rCURRENT.log"), 1u);
  names.erase("logtest_rCURRENT.log");
  const std::string name = *names.begin();
  ASSERT_THAT(name, ::testing::MatchesRegex(
                        R"(logtest_r[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}-[0-9]{2}\.log)"));
  // "logtest_r" is 9 characters long and the stamp "YYYY-MM-DD_HH-MM-SS" is 19.
  const std::string got = name.substr(9, 19);  // local time of the child
  // The fields have a fixed width and run from year to second, so comparing the text compares the
  // times.
  EXPECT_GE(got, stamp(before, kChildTzOffset, "%Y-%m-%d_%H-%M-%S"));
  EXPECT_LE(got, stamp(after, kChildTzOffset, "%Y-%m-%d_%H-%M-%S"));
  EXPECT_GE(fs::file_size(tmp.path() / "logs" / name), kRotateAt);
  EXPECT_THAT(lines_of(read_file(tmp.path() / "logs" / "logtest_rCURRENT.log")),
              ::testing::ElementsAre(::testing::EndsWith("] first line of the new file")));
}

// ---------------------------------------------------------------------------------------
// The panic hook, in child processes that die

TEST(PanicHook, LogsOneLineAndTheFailureStillEndsTheProcess) {
  // A panic location shows the path as the compiler saw it, not just the base name that stands in
  // the line's own prefix.
  const std::string here = __FILE__;
  struct Case {
    std::string child;
    std::string want;      // after "Panic at "
    bool standard_report;  // the C++ runtime's "terminate called ..." follows
  };
  // Exceptions and the macro end in std::terminate, whose standard report must still appear after
  // the hook has logged. The signal cases do not pass through it.
  const std::vector<Case> cases = {
      {"throw_runtime", "<unknown>:0: runtime boom", true},
      {"throw_in_thread", "<unknown>:0: thread boom", true},
      {"throw_int", "<unknown>:0: <non-string panic payload>", true},
      {"throw_string", "<unknown>:0: string boom", true},
      {"throw_literal", "<unknown>:0: literal boom", true},
      {"terminate", "<unknown>:0: <non-string panic payload>", true},
      {"throw_located", here + ":" + std::to_string(kLocatedLine) + ": located boom", true},
      {"panic_macro", here + ":" + std::to_string(kPanicMacroLine) + ": macro boom", true},
      {"raise_segv", "<unknown>:0: fatal signal SIGSEGV (invalid memory access)", false},
      {"raise_bus", "<unknown>:0: fatal signal SIGBUS (bus error)", false},
      {"raise_fpe", "<unknown>:0: fatal signal SIGFPE (arithmetic fault)", false},
      {"raise_ill", "<unknown>:0: fatal signal SIGILL (illegal instruction)", false},
      {"abort", "<unknown>:0: fatal signal SIGABRT (aborted)", false},
  };
  // The children run side by side: each one is a whole process start (slow under ASan).
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::future<RunResult>> results;
  const auto before = std::chrono::floor<std::chrono::seconds>(SysClock::now());
  for (const Case& c : cases) {
    dirs.push_back(std::make_unique<TempDir>());
    // The case is captured by reference because the table outlives the threads, while the folder
    // path is copied into the lambda.
    results.push_back(std::async(std::launch::async, [&c, dir = dirs.back()->path()] {
      return run_child(c.child, dir, {{"TZ", kChildTz}});
    }));
  }
  // All children must have finished before the time is taken, or it would not be an upper bound
  // for each of them.
  for (auto& f : results) f.wait();
  const auto after = SysClock::now();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.child);
    const TempDir& tmp = *dirs[i];
    RunResult r = results[i].get();
    if (kSanitized) {
      EXPECT_NE(r.status, 0);  // a sanitizer's own signal report may end with exit status 1
    } else {
      // run gives -1 for a child that was killed by a signal. The hook must therefore let the
      // signal end the process and not exit normally after logging.
      EXPECT_EQ(r.status, -1) << "not killed by a signal: " << r.status;
    }
    EXPECT_EQ(r.out, "");

    const auto lines = lines_of(read_file(tmp.path() / "logs" / "logtest_rCURRENT.log"));
    const auto panics = matching(lines, "Panic at ");
    // The default end of std::terminate is abort, which raises SIGABRT, a signal the hook also
    // handles. Exactly one line means that this second event is not logged again.
    ASSERT_EQ(panics.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_THAT(panics[0],
                ::testing::MatchesRegex(R"(\[.{21}\] ERROR \[panic\.cpp:[0-9]+\] Panic at .*)"));
    EXPECT_THAT(panics[0], ::testing::EndsWith("Panic at " + c.want)) << panics[0];
    const std::string when = panics[0].substr(1, 14);  // "MM-DD HH:MM:SS", the child's local time
    // The stamp has no year, so both bounds are formatted the same way and compared as text.
    EXPECT_GE(when, stamp(before, kChildTzOffset, "%m-%d %H:%M:%S"));
    EXPECT_LE(when, stamp(after, kChildTzOffset, "%m-%d %H:%M:%S"));

    // The panic line must reach standard error in the same form as in the file.
    EXPECT_THAT(r.err, ::testing::HasSubstr(panics[0] + "\n"));
    if (c.standard_report) {
      EXPECT_THAT(r.err, ::testing::HasSubstr("terminate called"));
    }
  }
}

TEST(PanicHook, RealInvalidMemoryAccess) {
  TempDir tmp;
  // AddressSanitizer would take the signal itself and exit with 1; the hook is what is tested.
  RunResult r = run_child("null_store", tmp.path(), {{"ASAN_OPTIONS", "handle_segv=0"}});
  EXPECT_EQ(r.status, -1);
  const auto panics =
      matching(lines_of(read_file(tmp.path() / "logs" / "logtest_rCURRENT.log")), "Panic at ");
  ASSERT_EQ(panics.size(), 1u);
  // A real fault carries an address, so unlike the raised signal this line ends with "at 0x0", the
  // null pointer that store_to_null writes through.
  EXPECT_THAT(panics[0],
              ::testing::EndsWith(
                  "Panic at <unknown>:0: fatal signal SIGSEGV (invalid memory access) at 0x0"));
}

}  // namespace
}  // namespace kestrune::init_log
