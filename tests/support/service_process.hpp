// The real maker's service (build/bin/kestrune-service) on a free port of 127.0.0.1, with
// its own database and files folder, for tests of the native client.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace kestrune::testing {

class ServiceProcess {
 public:
  // `db` is the service's --db value; by default a file of its own (db_path()). `extra_args`
  // go after the usual ones (TLS files, say).
  explicit ServiceProcess(const std::string& db = {},
                          const std::vector<std::string>& extra_args = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // "http://127.0.0.1:PORT" ("https://" with TLS), no trailing slash.
  const std::string& url() const { return url_; }
  // Files placed here are served below /files/.
  std::filesystem::path files_dir() const { return dir_.path() / "files"; }
  std::filesystem::path db_path() const { return dir_.path() / "service.db"; }
  // Ends the service at once with SIGKILL, as a crash or a power cut to the process would.
  void kill_now();

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string url_;
  std::thread drain_;
};

}  // namespace kestrune::testing
