// The log file sink: rotation by size, and removal of old rotated files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "init_log/internal.hpp"
#include "text.hpp"

namespace kestrune::init_log {
namespace fs = std::filesystem;
using SysClock = std::chrono::system_clock;

namespace {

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

}  // namespace kestrune::init_log
