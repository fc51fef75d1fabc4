// Helpers of the job runner, probe and telemetry tests: log capture, running coroutines to
// completion, fake FFmpeg tools and a work directory with the tools installed.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "commands.hpp"
#include "init_log.hpp"
#include "runtime.hpp"
#include "support/test_support.hpp"

namespace kestrune::testing {

// Runs a coroutine on the shared runtime and waits for its result (or exception).
template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(runtime::io(), std::move(task), boost::asio::use_future).get();
}

// Collects the messages logged while it lives, with their levels.
class LogCapture {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string text;
  };

  LogCapture()
      : logger_(log::get()), old_level_(logger_->level()), sink_(std::make_shared<Sink>()) {
    logger_->sinks().push_back(sink_);
    logger_->set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    for (auto it = sinks.begin(); it != sinks.end(); ++it)
      if (*it == sink_) {
        sinks.erase(it);
        break;
      }
    logger_->set_level(old_level_);
  }

  std::vector<Line> lines() const {
    std::lock_guard lock(sink_->mutex_);
    return sink_->lines;
  }
  // How many messages equal `text` exactly.
  int count(const std::string& text) const {
    int n = 0;
    for (const auto& l : lines()) n += l.text == text;
    return n;
  }
  int count_containing(const std::string& part) const {
    int n = 0;
    for (const auto& l : lines()) n += l.text.find(part) != std::string::npos;
    return n;
  }
  bool has(spdlog::level::level_enum level, const std::string& text) const {
    for (const auto& l : lines())
      if (l.level == level && l.text == text) return true;
    return false;
  }
  std::string dump() const {
    std::string s;
    for (const auto& l : lines()) s += l.text + "\n";
    return s;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::vector<Line> lines;
    using spdlog::sinks::base_sink<std::mutex>::mutex_;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
  };

  spdlog::logger* logger_;
  spdlog::level::level_enum old_level_;
  std::shared_ptr<Sink> sink_;
};

// Runs one command through the dispatcher and waits for its answer.
inline commands::Answer call(
    std::string_view name, const nlohmann::json& args,
    const commands::ContextPtr& ctx = std::make_shared<commands::Context>()) {
  std::promise<commands::Answer> done;
  auto answered = done.get_future();
  commands::dispatch(ctx, name, args,
                     [&done](commands::Answer a) { done.set_value(std::move(a)); });
  return answered.get();
}

// The events sent through a Context, in order, with their payloads' keys as sent.
struct EventLog {
  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
    std::chrono::steady_clock::time_point at;
  };
  mutable std::mutex mutex;
  std::vector<Event> events;

  commands::ContextPtr context() {
    auto ctx = std::make_shared<commands::Context>();
    ctx->emit = [this](const std::string& name, const nlohmann::ordered_json& payload) {
      std::lock_guard lock(mutex);
      events.push_back({name, payload, std::chrono::steady_clock::now()});
    };
    return ctx;
  }
  std::vector<Event> all() const {
    std::lock_guard lock(mutex);
    return events;
  }
  std::vector<double> progress_of(const std::string& job) const {
    std::vector<double> p;
    for (const auto& e : all())
      if (e.name == "FFMPEG_PROGRESS" && e.payload.value("jobId", "") == job)
        p.push_back(e.payload["progress"]);
    return p;
  }
};

// A work directory below a temporary XDG_DATA_HOME, with APP_WORK_DIR set and its
// ffmpeg/bin first on PATH, the way start-up leaves the environment.
class WorkDir {
 public:
  WorkDir()
      : xdg_("XDG_DATA_HOME", home_.str().c_str()),
        work_(home_.path() / "com.kestrune.app"),
        app_("APP_WORK_DIR", work_.string().c_str()),
        path_("PATH",
              (bin().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"))
                  .c_str()) {
    std::filesystem::create_directories(bin());
    std::filesystem::create_directories(work_ / "data");
  }
  const std::filesystem::path& home() const { return home_.path(); }
  const std::filesystem::path& work() const { return work_; }
  std::filesystem::path bin() const { return work_ / "ffmpeg" / "bin"; }
  std::filesystem::path scratch(const std::string& name) const { return home_.path() / name; }

  // The real tools.
  void link_real(const std::string& tool) {
    std::filesystem::remove(bin() / tool);
    std::filesystem::create_symlink("/usr/bin/" + tool, bin() / tool);
  }
  // A shell script standing in for a tool.
  void fake(const std::string& tool, const std::string& body) {
    auto p = bin() / tool;
    std::filesystem::remove(p);
    write_file(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
  }
  void remove(const std::string& tool) { std::filesystem::remove(bin() / tool); }

 private:
  TempDir home_;
  ScopedEnv xdg_;
  std::filesystem::path work_;
  ScopedEnv app_;
  ScopedEnv path_;
};

// Lines of a text, without their line ends (a last line without one counts too).
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// Lines of a file (none when it is missing).
inline std::vector<std::string> file_lines(const std::filesystem::path& p) {
  return lines(read_file(p));
}

// Children of this process whose command name is `comm` (from /proc).
inline std::vector<int> children_named(const std::string& comm) {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file(entry.path() / "stat");
    auto open = stat.find('(');
    auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string cmd = stat.substr(open + 1, close - open - 1);
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == ::getpid() && cmd == comm) found.push_back(std::stoi(name));
  }
  return found;
}

inline bool process_exists(int pid) {
  return std::filesystem::exists("/proc/" + std::to_string(pid));
}

// The pid a fake tool wrote (with write-then-rename, so never half a number), or none when
// the tool was ended before it got that far.
inline std::optional<int> written_pid(const std::filesystem::path& p) {
  std::string text = read_file(p);
  if (text.empty() || text.find_first_not_of("0123456789\n") != std::string::npos)
    return std::nullopt;
  return std::stoi(text);
}

// Polls `cond` for up to `limit`; tests use it to wait for a state, never to measure speed.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// Makes `dir` the current folder while it lives, for relative paths.
class InFolder {
 public:
  explicit InFolder(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;
  ~InFolder() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// A clip made by the real FFmpeg from lavfi sources.
inline void make_clip(const std::filesystem::path& out, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(out.string());
  auto r = run(argv);
  ASSERT_EQ(r.status, 0) << r.err;
}

}  // namespace kestrune::testing
