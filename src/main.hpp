// Start-up of the native part and the local file and folder commands.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace kestrune {

// The setup steps that need no window, in order: resolve the work directory, start
// logging, setup_env, log it, create the folder layout, record the version, start the
// background sign-in and telemetry. Returns the work directory; throws on a fatal failure.
std::string prepare(const std::string& program);

// The start-up sign-in: a failure only costs a warning; the next request tries again.
boost::asio::awaitable<void> startup_login();

void grant_permission(const std::string& path);
void open_dir(const std::string& path);
std::string get_uid();
void unzip_file(const std::string& zip_path, const std::string& dest_dir);
nlohmann::ordered_json read_directory(const std::string& path);
bool check_file_exists(const std::string& path);

}  // namespace kestrune
