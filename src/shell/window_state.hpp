// The saved geometry of each window, kept in one JSON file in the data folder. Only size,
// position, maximized and full screen are kept; visibility and decorations never are.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kestrune::shell {

struct WindowGeometry {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  bool maximized = false;
  bool fullscreen = false;
  bool operator==(const WindowGeometry&) const = default;
};

using WindowStates = std::map<std::string, WindowGeometry>;  // by window label

nlohmann::json to_json(const WindowStates& states);
// Entries that do not read as a geometry (wrong types, sizes below 1) are skipped.
WindowStates states_from_json(const nlohmann::json& j);

// A missing or unreadable file reads as no saved state.
WindowStates load_window_states(const std::string& file);
// Written to a sibling temporary file and renamed over the old one. Throws on failure.
void save_window_states(const std::string& file, const WindowStates& states);

}  // namespace kestrune::shell
