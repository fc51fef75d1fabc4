// The client of the maker's web service: what identifies this machine and installation.
#pragma once

#include <string>

namespace kestrune::request_util {

// The machine id, computed once per process. Every call returns the same text, or throws
// std::runtime_error with the same stored "Failed to get machine id: …" text.
const std::string& machine_id();

// The application version for the service headers; the first call wins.
void set_app_version(const std::string& version);
// The recorded version, or "unknown".
std::string app_version();

}  // namespace kestrune::request_util
