/*
 * Reads typed values out of a plugin command's JSON arguments and gives each failure the same
 * message form, naming the key. The required readers go through read, which finds the key and runs
 * a json_args reader on it; the optional ones first ask absent and then call the required one.
 */
#include "shell/plugin_args.hpp"

#include <stdexcept>

#include "json_args.hpp"

namespace kestrune::shell {

namespace plugin_args {
namespace {
// Only builds the exception; the caller throws it.
std::runtime_error bad(const char* key, const std::string& reason) {
  return std::runtime_error(std::string("invalid args `") + key + "`: " + reason);
}

std::string read(const nlohmann::json& args, const char* key,
                 std::string (*reader)(const nlohmann::json&)) {
  // Arguments that are not an object are treated as if the key were missing.
  auto it = args.is_object() ? args.find(key) : args.end();
  if (!args.is_object() || it == args.end())
    throw bad(key, std::string("missing required key ") + key);
  try {
    return reader(*it);
  } catch (const json_args::ReadError& e) {
    throw bad(key, e.what());
  }
}

// An explicit null counts as absent here, whereas read hands a null to the reader.
bool absent(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return true;
  auto it = args.find(key);
  return it == args.end() || it->is_null();
}
}  // namespace

std::string string(const nlohmann::json& args, const char* key) {
  return read(args, key, json_args::read_string);
}

std::optional<std::string> optional_string(const nlohmann::json& args, const char* key) {
  if (absent(args, key)) return std::nullopt;
  // A value that is present but unreadable still throws; nullopt stands only for an absent one.
  return string(args, key);
}

std::string path(const nlohmann::json& args, const char* key) {
  return read(args, key, json_args::read_path);
}

std::optional<std::string> optional_path(const nlohmann::json& args, const char* key) {
  if (absent(args, key)) return std::nullopt;
  return path(args, key);
}

// The fallback covers a missing key and null, not a value that read_bool refuses.
bool flag(const nlohmann::json& args, const char* key, bool fallback) {
  if (!args.is_object()) return fallback;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return fallback;
  try {
    return json_args::read_bool(*it);
  } catch (const json_args::ReadError& e) {
    throw bad(key, e.what());
  }
}
}  // namespace plugin_args

}  // namespace kestrune::shell
