/*
 * Starts the service as a child process with its standard output on a pipe, and learns its address
 * from the first line printed there. The constructor returns only once that line has arrived, so
 * url() and port() work from then on. A thread then owns the pipe's read end until the child is
 * gone. kill_now() and the destructor both reap the child, and a pid_ of -1 tells the destructor
 * that this is already done.
 */
#include "support/service_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

extern char** environ;

namespace kestrune::testing {

ServiceProcess::ServiceProcess(const Launch& how) {
  std::filesystem::create_directories(files_dir());
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  const std::string errors_file = errors_path().string();
  if (how.keep_errors)
    posix_spawn_file_actions_addopen(&actions, 2, errors_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  std::vector<std::string> args;
  // The shell execs the service in its own place, so pid_ is the service's.
  if (!how.shell_first.empty()) args = {"/bin/sh", "-c", how.shell_first + R"( && exec "$0" "$@")"};
  // After a shell prefix, the service's path lands in $0 and the rest in $@; without one, the path
  // is argv[0] itself.
  args.insert(args.end(), {KESTRUNE_SERVICE, "--listen", "127.0.0.1:0", "--db",
                           how.db.empty() ? db_path().string() : how.db, "--files",
                           files_dir().string(), "--threads", "2"});
  args.insert(args.end(), how.extra_args.begin(), how.extra_args.end());
  // These pointers reach into the strings of args, which must not change until the spawn is done.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start the service");
  }
  // The first line names the address once the port is bound.
  std::string line;
  // The parent's write end is closed by now, so a child that dies before printing a newline gives
  // end of file here and no endless wait.
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  const std::string prefix = "listening on ";
  if (!line.starts_with(prefix)) {
    ::close(out[0]);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("the service did not start: " + line +
                             (how.keep_errors ? errors() : ""));
  }
  url_ = line.substr(prefix.size());
  // Whatever the service prints later is read and dropped, so that its writes never meet a
  // closed pipe; the reading ends with the service.
  drain_ = std::thread([fd = out[0]] {
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  });
}

std::uint16_t ServiceProcess::port() const {
  return static_cast<std::uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1)));
}

std::string ServiceProcess::errors() const {
  return read_file(errors_path());
}

void ServiceProcess::kill_now() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // Joining comes after the reaping, since the read loop ends only when the child's end of the
  // pipe closes.
  if (drain_.joinable()) drain_.join();
}

}  // namespace kestrune::testing
