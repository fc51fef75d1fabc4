// Starting child processes by bare name through PATH, never through a shell.
//
// The asynchronous half is our own small process layer: the program is looked up in PATH
// by the parent, started with clone (vfork semantics) + execve, and its end is watched through a
// pidfd registered with Asio, so any number of worker threads can run the io_context while children
// come and go. Children die with the program (PR_SET_PDEATHSIG) and with the Child object that owns
// them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrune::child_process {

namespace asio = boost::asio;

// Runs argv[0] (looked up in PATH) with the given arguments and waits for it on the calling
// thread. The standard streams are inherited unless `quiet`, which sends them to /dev/null.
// Returns the wait status; throws std::system_error when the program cannot be started.
int run_and_wait(const std::vector<std::string>& argv, bool quiet = false);

// The executable that execvp would run for `name`: a name with a '/' is taken as it is,
// any other is searched in the directories of PATH (an empty entry is the current folder).
// Throws std::system_error (ENOENT, or EACCES when only non-executable files were found).
std::string find_in_path(const std::string& name);

enum class Stdio {
  Null,     // the null device
  Pipe,     // a pipe whose parent end the Child holds
  Inherit,  // the parent's own stream
};

struct Stdios {
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Pipe;
};

// How a child ended.
struct ExitStatus {
  bool exited = false;  // true: normal exit with `value` as code; false: ended by signal `value`
  int value = 0;
  // The exit code, or -1 for a child ended by a signal.
  int code() const { return exited ? value : -1; }
};

class Child {
 public:
  // Starts argv[0] through PATH on `ex`'s io_context. Returns once the new program runs
  // (exec succeeded); throws std::system_error with the errno of the failed step (PATH
  // lookup, pipe, fork or execve). On Linux the child gets SIGKILL when the *thread* that
  // forked ends, so call this only from long-lived threads (the runtime's workers).
  static std::unique_ptr<Child> spawn(const asio::any_io_executor& ex,
                                      const std::vector<std::string>& argv, Stdios stdios = {});

  // A child that has not been reaped is killed; it is reaped in the background.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // The parent ends of the piped streams, moved out to whoever reads them (a stream that is
  // not a pipe gives a closed descriptor).
  asio::posix::stream_descriptor take_stdout() { return std::move(out_); }
  asio::posix::stream_descriptor take_stderr() { return std::move(err_); }

  // Completes when the child has ended. It then stays a zombie, so its pid cannot be
  // reused, until reap() collects it.
  asio::awaitable<void> exited();
  // Collects the status of an ended child (blocks until it ends when called early).
  // Throws std::system_error when waitid fails.
  ExitStatus reap();
  bool reaped() const { return reaped_; }

  // SIGKILL through the pidfd; does nothing once the child was reaped.
  void kill() noexcept;

 private:
  Child(const asio::any_io_executor& ex, pid_t pid, int pidfd, int out, int err);

  asio::any_io_executor ex_;
  pid_t pid_;
  asio::posix::stream_descriptor pidfd_;
  asio::posix::stream_descriptor out_;
  asio::posix::stream_descriptor err_;
  bool reaped_ = false;
};

// Reads a descriptor to its end. A read error ends the reading and keeps what was read.
asio::awaitable<std::string> read_to_end(asio::posix::stream_descriptor pipe);

// Kills the child and collects it; when the wait fails the Child reaps it once dropped.
asio::awaitable<void> kill_and_reap(std::shared_ptr<Child> child);

// Runs `work` (which reads from and waits for `child`) for at most `bound`: its result, or
// none once the bound passed, the child then killed and collected so nothing is left behind.
template <class T>
asio::awaitable<std::optional<T>> wait_bounded(std::shared_ptr<Child> child,
                                               asio::awaitable<T> work,
                                               std::chrono::milliseconds bound) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, bound);
  // Named pieces only: g++ 12 may destroy a temporary inside a co_await expression twice.
  auto race = std::move(work) || timer.async_wait(asio::use_awaitable);
  auto done = co_await std::move(race);
  if (done.index() == 0) co_return std::optional<T>(std::move(std::get<0>(done)));
  co_await kill_and_reap(std::move(child));
  co_return std::nullopt;
}

}  // namespace kestrune::child_process
