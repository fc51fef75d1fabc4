// Content types for the files the web view loads from the embedded page and local media.
#pragma once

#include <string_view>

namespace kestrune::shell {

// By file extension, case-insensitive; "application/octet-stream" for anything unknown.
std::string_view mime_type(std::string_view path);

}  // namespace kestrune::shell
