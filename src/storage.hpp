// The local state store: a map of text keys to text values in data/app_state.json.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace kestrune::storage {

// $APP_WORK_DIR/data/app_state.json; throws std::runtime_error("APP_WORK_DIR is not set").
std::filesystem::path state_path();

// The whole store; empty when the file is missing or unreadable (a damaged file is logged).
std::map<std::string, std::string> read_all(const std::filesystem::path& path);

// The value under `key`, or none on any failure.
std::optional<std::string> get_item(const std::string& key);

// Stores `value` under `key`, keeping every other key. Throws std::runtime_error with the
// error text on failure, leaving the file as it was.
void set_item(const std::string& key, const std::string& value);

}  // namespace kestrune::storage
