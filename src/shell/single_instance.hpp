// One running instance per work directory: a lock file says who runs, and a Unix socket
// beside it carries a second launch's arguments and working folder to that instance.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::shell {

struct SecondLaunch {
  std::vector<std::string> args;
  std::string cwd;
};

// The socket for `work_dir`: "<runtime dir>/kestrune-<hash>.sock" when that fits a Unix
// socket address, otherwise below the private folder "/tmp/kestrune-<uid>". A runtime dir
// that is unset or relative is not used.
std::string instance_socket_path(const std::string& work_dir, const char* runtime_dir, uid_t uid);
inline std::string instance_lock_path(const std::string& socket_path) {
  return socket_path + ".lock";
}

class InstanceGuard {
 public:
  // Takes the lock and listens on the socket. Null when another instance holds the lock.
  // Throws std::runtime_error when the lock or the socket cannot be set up.
  static std::unique_ptr<InstanceGuard> try_acquire(const std::string& socket_path);
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // The listening socket (non-blocking), to watch for readability.
  int fd() const { return listen_fd_; }
  // Takes one pending connection and reads its message; acknowledges it. Nothing when no
  // connection is pending or the message is malformed.
  std::optional<SecondLaunch> accept_one();
  // Gives up the lock and the socket (before a relaunch).
  void release();

 private:
  InstanceGuard() = default;
  std::string socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
};

// Hands `launch` to the instance that holds the lock, retrying while it is still starting.
// True when that instance acknowledged within `timeout_ms`.
bool notify_running_instance(const std::string& socket_path, const SecondLaunch& launch,
                             int timeout_ms);

}  // namespace kestrune::shell
