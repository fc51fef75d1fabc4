// Argument reading for plugin commands; a bad argument throws std::runtime_error with
// "invalid args `{key}`: {reason}".
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kestrune::shell::plugin_args {

std::string string(const nlohmann::json& args, const char* key);
std::optional<std::string> optional_string(const nlohmann::json& args, const char* key);
// A string that names a file or an address; one holding a NUL character is refused.
std::string path(const nlohmann::json& args, const char* key);
std::optional<std::string> optional_path(const nlohmann::json& args, const char* key);
bool flag(const nlohmann::json& args, const char* key, bool fallback);

}  // namespace kestrune::shell::plugin_args
