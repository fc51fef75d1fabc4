// The process layer: PATH lookup, standard streams, exit states, descriptor and signal
// hygiene in the child, and that children never outlive their owner.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "child_process.hpp"
#include "runner_support.hpp"

namespace kestrune::child_process {
namespace {
namespace asio = boost::asio;
using testing::run_sync;

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

asio::awaitable<Output> finish(std::shared_ptr<Child> child) {
  Output o;
  // Both streams at once: a child that fills one pipe while we read the other must not stall.
  using namespace boost::asio::experimental::awaitable_operators;
  asio::posix::stream_descriptor out = child->take_stdout();
  asio::posix::stream_descriptor err = child->take_stderr();
  auto both = read_to_end(std::move(out)) && read_to_end(std::move(err));
  std::tie(o.out, o.err) = co_await std::move(both);
  co_await child->exited();
  o.status = child->reap();
  co_return o;
}

Output run_child(const std::vector<std::string>& argv, Stdios stdios = {}) {
  std::shared_ptr<Child> child = Child::spawn(runtime::io().get_executor(), argv, stdios);
  return run_sync(finish(child));
}

TEST(ChildProcess, ExitCodesSignalsAndBothStreams) {
  auto ok = run_child({"sh", "-c", "printf out; printf err >&2"});
  EXPECT_TRUE(ok.status.exited);
  EXPECT_EQ(ok.status.code(), 0);
  EXPECT_EQ(ok.out, "out");
  EXPECT_EQ(ok.err, "err");

  EXPECT_EQ(run_child({"sh", "-c", "exit 7"}).status.code(), 7);

  auto killed = run_child({"sh", "-c", "kill -9 $$"});
  EXPECT_FALSE(killed.status.exited);
  EXPECT_EQ(killed.status.value, SIGKILL);
  EXPECT_EQ(killed.status.code(), -1);
}

TEST(ChildProcess, DrainsBothPipesAtOnce) {
  // 1 MB on standard error before anything on standard output: far beyond a pipe's buffer.
  auto big = run_child({"sh", "-c", "head -c 1000000 /dev/zero >&2; head -c 1000000 /dev/zero"});
  EXPECT_EQ(big.status.code(), 0);
  EXPECT_EQ(big.out.size(), 1000000u);
  EXPECT_EQ(big.err.size(), 1000000u);
}

TEST(ChildProcess, StandardInputIsTheNullDevice) {
  auto r = run_child({"sh", "-c", "cat; readlink /proc/self/fd/0 >&2"});
  EXPECT_EQ(r.status.code(), 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "/dev/null\n");
}

TEST(ChildProcess, NullAndInheritedStreams) {
  auto r =
      run_child({"sh", "-c", "echo gone; echo kept >&2"}, {Stdio::Null, Stdio::Null, Stdio::Pipe});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kept\n");
}

TEST(ChildProcess, LooksTheProgramUpInPath) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "tool", "#!/bin/sh\necho found \"$@\"\n");
  ::chmod((dir.path() / "tool").c_str(), 0755);
  testing::write_file(dir.path() / "plain", "not a program\n");
  testing::ScopedEnv path("PATH", (dir.str() + ":/usr/bin:/bin").c_str());

  EXPECT_EQ(find_in_path("tool"), dir.str() + "/tool");
  EXPECT_EQ(find_in_path("/bin/sh"), "/bin/sh");
  auto r = run_child({"tool", "a b", "c"});
  EXPECT_EQ(r.out, "found a b c\n");

  auto code_of = [](const char* name) {
    try {
      Child::spawn(runtime::io().get_executor(), {name});
    } catch (const std::system_error& e) {
      return e.code().value();
    }
    return 0;
  };
  EXPECT_EQ(code_of("no-such-tool-kestrune"), ENOENT);
  EXPECT_EQ(code_of("plain"), EACCES);
  EXPECT_EQ(code_of("/nonexistent/dir/tool"), ENOENT);
}

TEST(ChildProcess, ChildGetsOnlyItsStandardStreamsAndCleanSignals) {
  // A descriptor opened without O_CLOEXEC, and SIGPIPE ignored and SIGUSR1 blocked in the
  // parent: none of that may reach the new program.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  struct sigaction ign {
  }, old_pipe{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old_pipe);
  sigset_t usr1, old_mask;
  ::sigemptyset(&usr1);
  ::sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

  // Spawned from this thread, so the mask above is the one fork copies.
  asio::io_context local;
  auto child =
      Child::spawn(local.get_executor(),
                   {"sh", "-c", "ls /proc/self/fd; grep -E '^Sig(Ign|Blk)' /proc/self/status"});
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::close(leaked);

  std::shared_ptr<Child> shared = std::move(child);
  auto fut = asio::co_spawn(local, finish(shared), asio::use_future);
  local.run();
  Output r = fut.get();
  // ls holds one more descriptor for the folder it lists.
  auto ign_at = r.out.find("SigIgn:\t");
  ASSERT_NE(ign_at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(0, ign_at), "0\n1\n2\n3\nSigBlk:\t0000000000000000\n");
  // Only the signals set above are checked: under a loaded ctest run the shell has once shown
  // glibc's internal signals 32 and 33 as ignored, which is not ours to assert on.
  unsigned long long ignored = std::stoull(r.out.substr(ign_at + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r.out;
  EXPECT_EQ(ignored & (1ull << (SIGUSR1 - 1)), 0u) << r.out;
}

TEST(ChildProcess, DroppingAnUnwaitedChildKillsAndReapsIt) {
  auto child = Child::spawn(runtime::io().get_executor(), {"sleep", "30"},
                            {Stdio::Null, Stdio::Null, Stdio::Null});
  int pid = child->pid();
  ASSERT_TRUE(testing::process_exists(pid));
  child.reset();
  // Killed, and reaped in the background: no zombie stays behind.
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_exists(pid); }));
}

TEST(ChildProcess, DiesWithTheThreadThatStartedIt) {
  // PR_SET_PDEATHSIG: the child is killed when the forking thread ends, which is how it
  // dies with the program. (This is also why only long-lived threads may spawn.)
  asio::io_context local;
  std::unique_ptr<Child> child;
  std::thread([&] {
    child = Child::spawn(local.get_executor(), {"sleep", "30"},
                         {Stdio::Null, Stdio::Null, Stdio::Null});
  }).join();
  std::shared_ptr<Child> shared = std::move(child);
  auto fut = asio::co_spawn(
      local,
      [](std::shared_ptr<Child> c) -> asio::awaitable<ExitStatus> {
        co_await c->exited();
        co_return c->reap();
      }(shared),
      asio::use_future);
  local.run();
  ExitStatus st = fut.get();
  EXPECT_FALSE(st.exited);
  EXPECT_EQ(st.value, SIGKILL);
}

TEST(ChildProcess, WaitWorksAfterTheChildAlreadyEnded) {
  std::shared_ptr<Child> child =
      Child::spawn(runtime::io().get_executor(), {"true"}, {Stdio::Null, Stdio::Null, Stdio::Null});
  // Let it end (and become a zombie) before anyone waits.
  ASSERT_TRUE(testing::eventually([&] {
    std::string stat = testing::read_file("/proc/" + std::to_string(child->pid()) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0;
  }));
  auto st = run_sync([](std::shared_ptr<Child> c) -> asio::awaitable<ExitStatus> {
    co_await c->exited();
    co_return c->reap();
  }(child));
  EXPECT_EQ(st.code(), 0);
  EXPECT_TRUE(child->reaped());
  child->kill();  // harmless once reaped
}

TEST(ChildProcess, KillEndsARunningChild) {
  std::shared_ptr<Child> child = Child::spawn(runtime::io().get_executor(), {"sleep", "30"},
                                              {Stdio::Null, Stdio::Null, Stdio::Null});
  child->kill();
  auto st = run_sync([](std::shared_ptr<Child> c) -> asio::awaitable<ExitStatus> {
    co_await c->exited();
    co_return c->reap();
  }(child));
  EXPECT_EQ(st.code(), -1);
  EXPECT_EQ(st.value, SIGKILL);
}

TEST(ChildProcess, BoundedWaitAnswersInTimeOrKillsAndCollects) {
  // A child that ends within the bound gives its output; one that overruns is ended and
  // collected, leaving no process and no zombie.
  struct Case {
    const char* script;
    std::chrono::milliseconds bound;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"printf done", std::chrono::milliseconds(30'000), "done"},
      {"printf early; exec sleep 30", std::chrono::milliseconds(200), std::nullopt},
      {"exec sleep 30", std::chrono::milliseconds(0), std::nullopt},
  };
  for (const auto& c : cases) {
    std::shared_ptr<Child> child =
        Child::spawn(runtime::io().get_executor(), {"sh", "-c", c.script},
                     {Stdio::Null, Stdio::Pipe, Stdio::Null});
    const int pid = child->pid();
    auto work = [](std::shared_ptr<Child> ch) -> asio::awaitable<std::string> {
      std::string out = co_await read_to_end(ch->take_stdout());
      co_await ch->exited();
      ch->reap();
      co_return out;
    };
    std::optional<std::string> got = run_sync(wait_bounded(child, work(child), c.bound));
    EXPECT_EQ(got, c.want) << c.script;
    EXPECT_TRUE(child->reaped()) << c.script;
    EXPECT_FALSE(testing::process_exists(pid)) << c.script;
  }
}

TEST(ChildProcess, RunAndWaitStillBlocksOnTheCallingThread) {
  int status = run_and_wait({"sh", "-c", "exit 4"}, true);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 4);
  EXPECT_THROW(run_and_wait({"no-such-tool-kestrune"}), std::system_error);
}

}  // namespace
}  // namespace kestrune::child_process
