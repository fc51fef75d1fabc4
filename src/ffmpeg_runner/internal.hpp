// What the parts of the job runner share: the outputs of running jobs, the encoders'
// failure counts and the text of a failed system call.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ffmpeg_runner.hpp"

namespace kestrune::ffmpeg_runner {

// Outputs of running jobs that were not there before them (one entry a job), and whether
// the program is ending, after which no job starts.
extern std::mutex outputs_mutex;
extern std::condition_variable outputs_changed;
extern std::multiset<std::string> outputs;
extern bool closing;

// ENCODER_FAILURES
extern std::mutex failures_mutex;
extern std::map<std::string, std::uint32_t> failures;

// ["a", "b"]: how argument lists appear in the log.
std::string debug_list(const std::vector<std::string>& items, std::size_t from = 0);

std::string system_error_text(const std::exception& e);

// One job's hold on its output path, from before its first child to its answer.
class JobOutput {
 public:
  JobOutput() = default;
  JobOutput(const JobOutput&) = delete;
  JobOutput& operator=(const JobOutput&) = delete;
  ~JobOutput() { release(); }

  // False when the program is ending: the job must not start then.
  bool claim(const std::string& path);

  // The job's end: a file it made goes unless the job succeeded. A job that never started
  // a child made nothing, whatever is at the path now.
  void end(bool started, bool succeeded);

 private:
  void release();

  std::optional<std::string> path_;
};

}  // namespace kestrune::ffmpeg_runner
