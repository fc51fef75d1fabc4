/*
 * Keeps one running instance per socket path and lets a later launch hand over its arguments. A
 * file lock decides who is the instance; the Unix socket beside it only carries messages. The
 * holder of the lock binds the socket and collects launches with accept_one. Another process sends
 * its arguments and folder as JSON through notify_running_instance, closes its sending side to
 * mark the end, and waits for "ok". Both processes must derive the same path from the same working
 * folder.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "text.hpp"

namespace kestrune::shell {

namespace {

// One byte is kept for the terminating NUL.
constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;
constexpr std::size_t kMaxMessage = 1 << 20;

// Gives 16 hex digits that are the same in every process, which std::hash does not promise; buf
// has one more byte for the NUL.
std::string hash_hex(const std::string& s) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// The fallback folder must be ours alone: other users could otherwise listen in our place.
void ensure_private_dir(const std::string& dir) {
  // A folder that already exists is accepted at this point, as its owner and mode are examined
  // next.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot create " + dir + ": " + text::os_error(errno));
  struct stat st {};
  // lstat does not follow a symbolic link, so a link put in this place fails the folder test
  // below.
  if (::lstat(dir.c_str(), &st) != 0)
    throw std::runtime_error("cannot examine " + dir + ": " + text::os_error(errno));
  // 077 covers all group and other bits: mode 0750 leaves 050 and is refused, 0700 leaves 0.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    throw std::runtime_error(dir + " is not a private folder of this user");
}

sockaddr_un address(const std::string& path) {
  if (path.size() > kMaxSocketPath) throw std::runtime_error("socket path too long: " + path);
  // Zeroed, so the copied path is followed by its NUL.
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return; otherwise SIGPIPE could end the
    // process. A partial send just continues from done.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until end of stream or `limit` bytes, each read bounded by the socket's timeout.
std::optional<std::string> read_all(int fd, std::size_t limit) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    // Too much data is a failure, not a shortened result; exactly limit bytes are still accepted.
    if (out.size() > limit) return std::nullopt;
  }
}

void set_timeout(int fd, int ms) {
  // 2500 ms becomes 2 s and 500000 microseconds. The limit applies to each call, not to the whole
  // exchange, and 0 would mean no timeout at all.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

std::string instance_socket_path(const std::string& work_dir, const char* runtime_dir, uid_t uid) {
  std::string name = "kestrune-" + hash_hex(work_dir) + ".sock";
  // The lock file sits beside the socket with a longer name; both must fit.
  auto fits = [&](const std::string& dir) {
    // The name has 30 characters, so where a path may have 107, a folder of up to 71 still fits:
    // 71 + 1 + 30 + 5 = 107.
    return dir.size() + 1 + name.size() + 5 <= kMaxSocketPath;
  };
  // A missing or relative runtime folder leads to the fallback under /tmp, as does one that is too
  // long.
  if (runtime_dir && runtime_dir[0] == '/') {
    std::string dir = runtime_dir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (fits(dir)) return dir + "/" + name;
  }
  return "/tmp/kestrune-" + std::to_string(uid) + "/" + name;
}

// Returns null only when another process holds the lock; other failures throw.
std::unique_ptr<InstanceGuard> InstanceGuard::try_acquire(const std::string& socket_path) {
  std::string dir = socket_path.substr(0, socket_path.find_last_of('/'));
  if (dir.rfind("/tmp/kestrune-", 0) == 0) ensure_private_dir(dir);

  // Created before anything is opened, so that on each early exit its destructor closes what was
  // opened so far.
  std::unique_ptr<InstanceGuard> g(new InstanceGuard());
  g->socket_path_ = socket_path;
  std::string lock = instance_lock_path(socket_path);
  g->lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (g->lock_fd_ < 0)
    throw std::runtime_error("cannot open " + lock + ": " + text::os_error(errno));
  // Does not wait. The kernel drops the lock when its holder ends, even by a crash, so a lock file
  // left on disk blocks nobody.
  if (::flock(g->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return nullptr;
    throw std::runtime_error("cannot lock " + lock + ": " + text::os_error(errno));
  }
  // We hold the lock, so a socket file left here belongs to an instance that is gone.
  ::unlink(socket_path.c_str());
  // Non-blocking, so accept_one returns at once when nobody is connecting.
  g->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (g->listen_fd_ < 0)
    throw std::runtime_error("cannot create a socket: " + text::os_error(errno));
  sockaddr_un a = address(socket_path);
  if (::bind(g->listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("cannot bind " + socket_path + ": " + text::os_error(errno));
  ::chmod(socket_path.c_str(), 0600);
  if (::listen(g->listen_fd_, 8) != 0)
    throw std::runtime_error("cannot listen on " + socket_path + ": " + text::os_error(errno));
  return g;
}

InstanceGuard::~InstanceGuard() {
  release();
}

// The socket file goes while the lock is still held; after unlocking, the unlink could hit the
// socket of a new instance. Setting both descriptors to -1 makes a second call harmless. The lock
// file stays, since removing it could let two processes lock different files of the same name.
void InstanceGuard::release() {
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);  // drops the flock
    lock_fd_ = -1;
  }
}

// Takes at most one waiting launch, and gives nullopt when there is none or its message is
// unusable. The accepted socket blocks, so a slow sender can hold up the caller, up to 2 seconds
// per read.
std::optional<SecondLaunch> InstanceGuard::accept_one() {
  if (listen_fd_ < 0) return std::nullopt;
  int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return std::nullopt;
  set_timeout(c, 2000);
  std::optional<SecondLaunch> out;
  if (auto msg = read_all(c, kMaxMessage)) {
    // With exceptions off, bad JSON gives a discarded value, which fails the is_object test.
    auto j = nlohmann::json::parse(*msg, nullptr, false);
    if (j.is_object() && j.contains("args") && j["args"].is_array() && j.contains("cwd") &&
        j["cwd"].is_string()) {
      SecondLaunch l;
      l.cwd = j["cwd"].get<std::string>();
      bool ok = true;
      for (const auto& a : j["args"]) {
        if (!a.is_string()) {
          // One argument that is not a string spoils the whole message; no "ok" is sent, so the
          // sender learns that it was not taken.
          ok = false;
          break;
        }
        l.args.push_back(a.get<std::string>());
      }
      if (ok) {
        // The launch is returned whether or not this reply gets through.
        write_all(c, "ok\n");
        out = std::move(l);
      }
    }
  }
  ::close(c);
  return out;
}

// True only when the other side confirmed the launch with "ok".
bool notify_running_instance(const std::string& socket_path, const SecondLaunch& launch,
                             int timeout_ms) {
  nlohmann::json j = {{"args", launch.args}, {"cwd", launch.cwd}};
  // Arguments may hold bytes that are not UTF-8; replace substitutes them, where the default
  // handler would throw.
  std::string msg = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  sockaddr_un a = address(socket_path);
  // Bounds only the attempts to connect. Once connected, the exchange runs under its own timeouts.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      set_timeout(fd, timeout_ms);
      // read_all on the other side returns only at end of stream, so without this shutdown it
      // would wait until its timeout and drop the message.
      bool ok = write_all(fd, msg) && ::shutdown(fd, SHUT_WR) == 0;
      std::optional<std::string> ack = ok ? read_all(fd, 64) : std::nullopt;
      ::close(fd);
      return ack && *ack == "ok\n";
    }
    ::close(fd);
    // The running instance may hold the lock but not listen yet.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Another try follows with a fresh socket. The deadline is tested after a failed attempt, so
    // even a timeout of 0 connects once.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace kestrune::shell
