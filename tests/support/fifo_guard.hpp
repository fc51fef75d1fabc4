// Checking that code handed a FIFO where it expects a file does not wait for a writer.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>

namespace kestrune::testing {

// Runs `fn` on another thread and tells whether it returned within `bound`. When it did not
// (it waits in an open or read of the FIFO at `fifo`), a writer opens and closes the FIFO,
// as often as it is opened again, so that each waiting call sees the end of the data and the
// thread can finish.
inline bool returns_without_waiting(const std::filesystem::path& fifo,
                                    const std::function<void()>& fn,
                                    std::chrono::seconds bound = std::chrono::seconds(10)) {
  auto done = std::async(std::launch::async, fn);
  if (done.wait_for(bound) == std::future_status::ready) {
    done.get();
    return true;
  }
  while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // ENXIO while no reader waits
    if (w >= 0) ::close(w);
  }
  return false;
}

// A FIFO at `path` (its folder is created).
inline void make_fifo(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path.string());
}

}  // namespace kestrune::testing
