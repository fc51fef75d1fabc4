// Opening and replacing the files the program keeps for itself (state, counters, window
// geometry, logs, the update) so that what else sits at their names cannot be turned against
// it: a FIFO or device must not block the caller, and a link must not redirect a write.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "text.hpp"
#include "unique_fd.hpp"

namespace kestrune::safe_file {

// The error of a name that exists but is no regular file (a FIFO, a device, a folder).
inline constexpr int kNotRegular = -1;

inline std::string error_text(int err) {
  return err == kNotRegular ? std::string("not a regular file") : text::os_error(err);
}

// Opens an existing regular file for reading. The open itself never waits (a FIFO would
// wait for a writer), and anything but a regular file is refused. With `follow_links` false
// a link at the name is refused too (ELOOP). On failure the holder is empty and `err` set.
inline unique_fd open_regular(const char* path, int& err, bool follow_links = true) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
  unique_fd fd(::open(path, flags));
  if (fd.get() < 0) {
    err = errno;
    return fd;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    err = errno;
    return unique_fd();
  }
  if (!S_ISREG(st.st_mode)) {
    err = kNotRegular;
    return unique_fd();
  }
  ::fcntl(fd.get(), F_SETFL, O_RDONLY);  // ordinary reads from here on
  err = 0;
  return fd;
}

// The whole content of a descriptor opened by open_regular; none with `err` set on failure.
inline std::optional<std::string> read_all(int fd, int& err) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  err = 0;
  return out;
}

// The whole content of an existing regular file (see open_regular).
inline std::optional<std::string> read_regular(const char* path, int& err,
                                               bool follow_links = true) {
  unique_fd fd = open_regular(path, err, follow_links);
  if (fd.get() < 0) return std::nullopt;
  return read_all(fd.get(), err);
}

// True when `path` itself (not what a link there points to) is the file open as `fd`.
inline bool same_file(int fd, const char* path) {
  struct stat a {
  }, b{};
  return ::fstat(fd, &a) == 0 && ::lstat(path, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

inline int write_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Creates `path` as a new file of `mode` (less the umask) and holds it open for writing.
// Whatever had the name before (the leftover of an interrupted write, or a link planted
// there) is unlinked, never opened, so the new content cannot land in another file. Fails
// (errno) when the name cannot be freed, e.g. a folder sits there.
inline unique_fd create_new(const char* path, mode_t mode, int& err) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    unique_fd fd(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() >= 0) {
      err = 0;
      return fd;
    }
    if (errno != EEXIST || (::unlink(path) != 0 && errno != ENOENT)) {
      err = errno;
      return unique_fd();
    }
  }
  err = EEXIST;  // someone keeps putting a file there
  return unique_fd();
}

// Writes `data` to the new file `path` (see create_new), flushed to disk when `sync`.
// 0 or the errno of the failing step; on failure the new file is removed again.
inline int write_new(const char* path, std::string_view data, mode_t mode, bool sync) {
  int err = 0;
  unique_fd fd = create_new(path, mode, err);
  if (fd.get() < 0) return err;
  err = write_fd(fd.get(), data);
  if (err == 0 && sync && ::fsync(fd.get()) != 0) err = errno;
  if (err == 0 && ::close(fd.release()) != 0) err = errno;
  if (err != 0) ::unlink(path);
  return err;
}

}  // namespace kestrune::safe_file
