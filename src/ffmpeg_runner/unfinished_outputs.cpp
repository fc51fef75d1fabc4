// Unfinished outputs: a job's new file is kept only when the job succeeds.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ffmpeg_runner/internal.hpp"
#include "init_log.hpp"
#include "text.hpp"

namespace kestrune::ffmpeg_runner {

std::mutex outputs_mutex;
std::condition_variable outputs_changed;
std::multiset<std::string> outputs;
bool closing = false;

bool JobOutput::claim(const std::string& path) {
  struct stat st {};
  // Whatever is there already, or cannot be looked at, is not ours to remove.
  const bool ours = !path.empty() && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
  std::lock_guard lock(outputs_mutex);
  if (closing) return false;
  if (ours) {
    path_ = path;
    outputs.insert(path);
  }
  return true;
}

void JobOutput::end(bool started, bool succeeded) {
  if (path_ && started && !succeeded) remove_unfinished_output(*path_);
  release();
}

void JobOutput::release() {
  if (!path_) return;
  {
    std::lock_guard lock(outputs_mutex);
    outputs.erase(outputs.find(*path_));
  }
  outputs_changed.notify_all();
  path_.reset();
}

void remove_unfinished_output(const std::string& path) {
  if (::unlink(path.c_str()) == 0) {
    KLOG_INFO("Removed unfinished output {}", text::debug_quote(path));
    return;
  }
  const int err = errno;
  if (err != ENOENT)
    KLOG_ERROR("Failed to remove unfinished output {}: {}", text::debug_quote(path),
               text::os_error(err));
}

std::vector<std::string> unfinished_outputs() {
  std::lock_guard lock(outputs_mutex);
  return {outputs.begin(), outputs.end()};
}

void end_jobs_for_exit(std::chrono::milliseconds bound) {
  {
    std::lock_guard lock(outputs_mutex);
    closing = true;
  }
  stop_ffmpeg();
  std::vector<std::string> left;
  {
    std::unique_lock lock(outputs_mutex);
    outputs_changed.wait_for(lock, bound, [] { return outputs.empty(); });
    left.assign(outputs.begin(), outputs.end());
  }
  // Jobs that did not get to clean up in time; their children were killed, so what they
  // wrote is unfinished.
  for (const auto& path : left) remove_unfinished_output(path);
}

void resume_jobs() {
  std::lock_guard lock(outputs_mutex);
  closing = false;
}

}  // namespace kestrune::ffmpeg_runner
