#include "child_process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "unique_fd.hpp"

extern char** environ;

namespace kestrune::child_process {

int run_and_wait(const std::vector<std::string>& argv, bool quiet) {
  if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty command");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), argv[0]);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  return status;
}

namespace {

// glibc 2.36 has no usable wrapper for this; the raw system call is stable.
int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

void make_pipe(unique_fd& r, unique_fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw_errno(errno, "pipe2");
  r.reset(p[0]);
  w.reset(p[1]);
}

bool is_executable_file(const std::string& path, bool& exists) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  exists = true;
  return ::access(path.c_str(), X_OK) == 0;
}

// What the child needs, prepared by the parent: the child shares the parent's memory until
// it calls execve, so it allocates nothing and only reads this and writes `error`.
struct ChildArgs {
  pid_t parent;
  const char* path;
  char* const* argv;
  char* const* envp;
  int in, out, err;    // descriptors for 0, 1, 2, or -1 to keep the parent's
  volatile int error;  // errno of the step that failed, 0 when execve succeeded
};

// The kernel's layout of struct sigaction (x86-64), for the raw system call.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

// Everything the child does before execve. It runs on its own small stack in the parent's
// address space while the forking thread waits (vfork semantics), so: raw system calls
// only (libc wrappers such as prctl and sigaction may be intercepted by sanitizers), no
// sanitizer instrumentation, no writes to shared memory but `error`.
__attribute__((no_sanitize("address", "undefined"))) int child_main(void* p) {
  auto* a = static_cast<ChildArgs*>(p);
  long rc;
  // Die with the program, not only with its Child object. The check catches a parent that
  // already ended before prctl ran.
  rc = ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (rc != 0) goto fail;
  if (::syscall(SYS_getppid) != a->parent) ::syscall(SYS_exit_group, 127);

  // Default dispositions first (the parent blocked every signal around the clone), then an
  // empty mask, so the new program starts clean. SIGPIPE in particular must not stay ignored.
  {
    KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
    for (int sig = 1; sig < NSIG; ++sig)
      ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(unsigned long));
    unsigned long none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  }
  {
    const int from[3] = {a->in, a->out, a->err};
    for (int fd = 0; fd < 3; ++fd) {
      if (from[fd] < 0) continue;
      if (from[fd] == fd) {
        // dup would keep the close-on-exec flag here; clear it by hand.
        rc = ::syscall(SYS_fcntl, fd, F_SETFD, 0);
      } else {
        rc = ::syscall(SYS_dup3, from[fd], fd, 0);
      }
      if (rc < 0) goto fail;
    }
  }
  // Nothing else of ours may leak into the program (descriptors opened by libraries
  // without O_CLOEXEC included).
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  ::syscall(SYS_execve, a->path, a->argv, a->envp);
fail:
  a->error = errno ? errno : EINVAL;
  ::syscall(SYS_exit_group, 127);
  return 127;
}

// The child's stack while it prepares the exec; it is unmapped once clone returns.
struct ChildStack {
  static constexpr std::size_t kSize = 256 * 1024;
  void* base = MAP_FAILED;
  ChildStack() {
    base = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                  -1, 0);
  }
  ~ChildStack() {
    if (base != MAP_FAILED) ::munmap(base, kSize);
  }
  void* top() const { return static_cast<char*>(base) + kSize; }
};

}  // namespace

std::string find_in_path(const std::string& name) {
  if (name.empty()) throw_errno(ENOENT, name);
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string dirs = env ? env : "/usr/local/bin:/usr/bin:/bin";
  bool found_unusable = false;
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = dirs.find(':', start);
    std::string dir =
        dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    bool exists = false;
    if (is_executable_file(candidate, exists)) return candidate;
    found_unusable = found_unusable || exists;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  throw_errno(found_unusable ? EACCES : ENOENT, name);
}

std::unique_ptr<Child> Child::spawn(const asio::any_io_executor& ex,
                                    const std::vector<std::string>& argv, Stdios stdios) {
  if (argv.empty()) throw_errno(EINVAL, "empty command");
  const std::string path = find_in_path(argv[0]);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char* const* envp = environ;

  // Every descriptor here is closed on every path out of spawn().
  unique_fd null_fd;
  if (stdios.in == Stdio::Null || stdios.out == Stdio::Null || stdios.err == Stdio::Null) {
    null_fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null_fd.get() < 0) throw_errno(errno, "/dev/null");
  }
  unique_fd in_r, in_w, out_r, out_w, err_r, err_w;
  if (stdios.in == Stdio::Pipe) make_pipe(in_r, in_w);
  if (stdios.out == Stdio::Pipe) make_pipe(out_r, out_w);
  if (stdios.err == Stdio::Pipe) make_pipe(err_r, err_w);

  auto child_end = [&](Stdio s, const unique_fd& pipe_end) {
    switch (s) {
      case Stdio::Null:
        return null_fd.get();
      case Stdio::Pipe:
        return pipe_end.get();
      case Stdio::Inherit:
        break;
    }
    return -1;
  };
  ChildArgs ca{::getpid(),
               path.c_str(),
               args.data(),
               envp,
               child_end(stdios.in, in_r),
               child_end(stdios.out, out_w),
               child_end(stdios.err, err_w),
               0};
  ChildStack stack;
  if (stack.base == MAP_FAILED) throw_errno(errno, "mmap");

  // clone with the vfork semantics posix_spawn uses: this thread sleeps until the child has
  // called execve (or failed), so the child starts at once instead of waiting for a free
  // CPU, and the outcome is known when clone returns. CLONE_PIDFD hands us the pidfd with
  // the pid, before anyone could reap it.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  int pidfd = -1;
  const pid_t pid =
      ::clone(child_main, stack.top(), CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &ca, &pidfd);
  const int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) throw_errno(clone_errno, "clone");

  in_r.reset();
  out_w.reset();
  err_w.reset();
  if (ca.error != 0) {
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) < 0 &&
           errno == EINTR) {
    }
    ::close(pidfd);
    throw_errno(ca.error, argv[0]);
  }
  // A pipe to the child's standard input is not offered to callers yet; closing our end
  // gives the child end-of-file at once.
  in_w.reset();
  return std::unique_ptr<Child>(new Child(ex, pid, pidfd, out_r.release(), err_r.release()));
}

Child::Child(const asio::any_io_executor& ex, pid_t pid, int pidfd, int out, int err)
    : ex_(ex), pid_(pid), pidfd_(ex, pidfd), out_(ex), err_(ex) {
  if (out >= 0) out_.assign(out);
  if (err >= 0) err_.assign(err);
}

namespace {

// Owns the pidfd of a killed child until the child has ended, then reaps it, so that an
// abandoned child neither blocks the thread that dropped it nor stays a zombie.
struct Reaper {
  asio::posix::stream_descriptor pidfd;
  static void start(std::unique_ptr<Reaper> self) {
    Reaper* r = self.get();
    r->pidfd.async_wait(asio::posix::stream_descriptor::wait_read,
                        [self = std::move(self)](const boost::system::error_code&) {
                          siginfo_t info{};
                          ::waitid(static_cast<idtype_t>(P_PIDFD),
                                   static_cast<id_t>(self->pidfd.native_handle()), &info, WEXITED);
                        });
  }
};

}  // namespace

Child::~Child() {
  if (reaped_ || !pidfd_.is_open()) return;
  kill();
  siginfo_t info{};
  info.si_pid = 0;
  int fd = pidfd_.native_handle();
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED | WNOHANG) ==
          0 &&
      info.si_pid != 0)
    return;
  try {
    auto r =
        std::make_unique<Reaper>(Reaper{asio::posix::stream_descriptor(ex_, pidfd_.release())});
    Reaper::start(std::move(r));
  } catch (...) {
    // Out of memory or a stopped runtime: the zombie stays until the program ends.
  }
}

asio::awaitable<void> Child::exited() {
  return pidfd_.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
}

ExitStatus Child::reap() {
  if (reaped_) throw_errno(ECHILD, "waitid");
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.native_handle()), &info,
                  WEXITED);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) throw_errno(errno, "waitid");
  reaped_ = true;
  ExitStatus st;
  st.exited = info.si_code == CLD_EXITED;
  st.value = info.si_status;
  return st;
}

void Child::kill() noexcept {
  if (reaped_ || !pidfd_.is_open()) return;
  pidfd_send_signal(pidfd_.native_handle(), SIGKILL);
}

asio::awaitable<std::string> read_to_end(asio::posix::stream_descriptor pipe) {
  std::string text;
  if (!pipe.is_open()) co_return text;
  char buf[8192];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe.async_read_some(asio::buffer(buf),
                                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;  // end of file or a read error: keep what was read
    text.append(buf, n);
  }
  co_return text;
}

asio::awaitable<void> kill_and_reap(std::shared_ptr<Child> child) {
  child->kill();
  try {
    co_await child->exited();
    child->reap();
  } catch (const std::exception&) {
    // The Child reaps it in the background when dropped.
  }
}

}  // namespace kestrune::child_process
