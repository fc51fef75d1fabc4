// The real maker's service (build/bin/kestrune-service) on a free port of 127.0.0.1, with
// its own database and files folder, for tests of the native client.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace kestrune::testing {

class ServiceProcess {
 public:
  struct Launch {
    // The service's --db value; by default a file of its own (db_path()).
    std::string db = {};
    // After the usual arguments (TLS files, say).
    std::vector<std::string> extra_args = {};
    // A shell command run first, in the shell that then becomes the service (`ulimit -n 40`).
    std::string shell_first = {};
    // Standard error to a file of its own, read by errors(), instead of the test's.
    bool keep_errors = false;
  };
  explicit ServiceProcess(const Launch& how);
  explicit ServiceProcess(const std::string& db = {},
                          const std::vector<std::string>& extra_args = {})
      : ServiceProcess(Launch{.db = db, .extra_args = extra_args}) {}
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // "http://127.0.0.1:PORT" ("https://" with TLS), no trailing slash.
  const std::string& url() const { return url_; }
  std::uint16_t port() const;
  pid_t pid() const { return pid_; }
  // Files placed here are served below /files/.
  std::filesystem::path files_dir() const { return dir_.path() / "files"; }
  std::filesystem::path db_path() const { return dir_.path() / "service.db"; }
  // What the service wrote to standard error so far (with keep_errors).
  std::string errors() const;
  // Ends the service at once with SIGKILL, as a crash or a power cut to the process would.
  void kill_now();

 private:
  std::filesystem::path errors_path() const { return dir_.path() / "stderr"; }

  TempDir dir_;
  pid_t pid_ = -1;
  std::string url_;
  std::thread drain_;
};

}  // namespace kestrune::testing
