// The application updater's interface. The page never installs on this system (it opens the
// download page); the command table's install_and_relaunch_update implements it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kestrune::shell {

struct UpdateInfo {
  std::string version;
  std::string date;
  std::string notes;
  std::string url;        // the package
  std::string signature;  // minisign signature of the package
};

class Updater {
 public:
  virtual ~Updater() = default;
  // The newer version the feed offers, or nothing when this one is current.
  virtual std::optional<UpdateInfo> check() = 0;
  // Downloads the package, verifies its signature and replaces the program.
  virtual void download_and_install(const UpdateInfo& update,
                                    std::function<void(std::uint64_t, std::uint64_t)> progress) = 0;
};

}  // namespace kestrune::shell
