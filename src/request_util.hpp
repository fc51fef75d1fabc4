// The client of the maker's web service: what identifies this machine and installation.
#pragma once

#include <string>

namespace kestrune::request_util {

// The API base address: SERVER_URL, or the built-in default when it is unset or not
// UTF-8, without any trailing "/". Read anew at each call.
std::string server_url();
// The application id: APP_NAME verbatim, or "Kestrune" when it is unset or not UTF-8.
std::string app_name();

// The machine id, computed once per process. Every call returns the same text, or throws
// std::runtime_error with the same stored "Failed to get machine id: …" text.
const std::string& machine_id();

// The application version for the service headers; the first call wins.
void set_app_version(const std::string& version);
// The recorded version, or "unknown".
std::string app_version();

}  // namespace kestrune::request_util
