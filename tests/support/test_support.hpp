// Helpers shared by the native tests: temporary folders, running programs, reading files.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kestrune::testing {

// A fresh folder below the system temp folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the life of the object and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);  // null unsets
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

struct RunResult {
  int status = -1;  // exit code, or -1 when killed by a signal
  std::string out;
  std::string err;
};

// Runs argv (argv[0] through PATH) with extra environment variables, capturing both streams.
RunResult run(const std::vector<std::string>& argv,
              const std::map<std::string, std::string>& env = {});

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);

}  // namespace kestrune::testing
