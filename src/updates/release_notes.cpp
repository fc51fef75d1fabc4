// Release notes: the metadata block in front of an update's notes.
#include <string>

#include "init_log.hpp"
#include "unicode_space.hpp"
#include "updates/internal.hpp"

namespace kestrune::updates {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Accepts an object with `force_update` or an array holding just its value: [true] sets force,
// while {} and [] leave it false. Unknown keys are ignored. On failure only `error` is written.
bool read_metadata(std::string_view block, bool& force, std::string& error) {
  int force_keys = 0;
  json value;
  try {
    json::parser_callback_t count = [&force_keys](int depth, json::parse_event_t event,
                                                  json& parsed) {
      // The parsed object keeps one value per key, so repeats must be counted during parsing.
      // Depth 1 limits the count to keys of the outermost object.
      if (event == json::parse_event_t::key && depth == 1 && parsed == "force_update") ++force_keys;
      return true;
    };
    value = json::parse(block, count);
  } catch (const json::exception& e) {
    error = e.what();
    return false;
  }
  const json* flag = nullptr;
  if (value.is_object()) {
    if (force_keys > 1) {
      error = "duplicate field `force_update`";
      return false;
    }
    auto it = value.find("force_update");
    if (it != value.end()) flag = &*it;
  } else if (value.is_array()) {
    if (value.size() > 1) {
      error = "invalid length " + std::to_string(value.size()) +
              ", expected struct UpdateBodyMetadata with 1 element";
      return false;
    }
    if (value.size() == 1) flag = &value[0];
  } else {
    error =
        std::string("invalid type: ") + value.type_name() + ", expected struct UpdateBodyMetadata";
    return false;
  }
  if (flag && !flag->is_boolean()) {
    error = std::string("invalid type: ") + flag->type_name() + ", expected a boolean";
    return false;
  }
  force = flag ? flag->get<bool>() : false;
  return true;
}

}  // namespace

// Splits at the first separator: {"force_update":true}, a line of three dashes, then "Fixes" gives
// "Fixes" and true.
std::pair<std::optional<std::string>, bool> extract_update_body_metadata(
    const std::optional<std::string>& notes) {
  if (!notes) return {std::nullopt, false};
  static constexpr std::string_view kSeparator = "\n---\n";
  auto at = notes->find(kSeparator);
  if (at == std::string::npos) return {notes, false};
  bool force = false;
  std::string error;
  if (!read_metadata(unicode_space::trim(std::string_view(*notes).substr(0, at)), force, error)) {
    KLOG_DEBUG("Failed to parse update body metadata: {}", error);
    // Notes may use such a line as an ordinary divider, so when the text before it is not valid
    // metadata they are returned whole.
    return {notes, false};
  }
  std::string_view rest =
      unicode_space::trim(std::string_view(*notes).substr(at + kSeparator.size()));
  // Metadata with nothing after it still counts: the notes are absent but the force flag is kept.
  if (rest.empty()) return {std::nullopt, force};
  return {std::string(rest), force};
}

}  // namespace kestrune::updates
