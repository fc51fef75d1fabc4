/*
 * Turns the map of window geometries into JSON and back, and moves it to and from disk. Loading is
 * lenient: text that does not parse gives an empty map, and a bad entry is dropped without
 * touching its neighbours. Saving is strict: it writes the complete text to a temporary name first
 * and then renames it, so a failed write leaves the old file in place.
 */
#include "shell/window_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "safe_file.hpp"
#include "text.hpp"

namespace kestrune::shell {
using nlohmann::json;

json to_json(const WindowStates& states) {
  json j = json::object();
  for (const auto& [label, g] : states) {
    j[label] = {{"width", g.width}, {"height", g.height},       {"x", g.x},
                {"y", g.y},         {"maximized", g.maximized}, {"fullscreen", g.fullscreen}};
  }
  return j;
}

namespace {
// A missing key, a fraction such as 800.0 or a value beyond a million either way fails. The value
// is read as long long first, so 3000000000 is rejected before the narrowing to int.
bool read_int(const json& o, const char* key, int& out) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return false;
  auto v = it->get<long long>();
  if (v < -1'000'000 || v > 1'000'000) return false;
  out = static_cast<int>(v);
  return true;
}
// A missing flag leaves `out` at the caller's default; a value of another type, such as 1, rejects
// the entry.
bool read_bool(const json& o, const char* key, bool& out) {
  auto it = o.find(key);
  if (it == o.end()) return true;  // older files may lack a flag
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}
}  // namespace

WindowStates states_from_json(const json& j) {
  WindowStates out;
  if (!j.is_object()) return out;
  for (const auto& [label, o] : j.items()) {
    if (!o.is_object()) continue;
    WindowGeometry g;
    if (!read_int(o, "width", g.width) || !read_int(o, "height", g.height) ||
        !read_int(o, "x", g.x) || !read_int(o, "y", g.y) ||
        !read_bool(o, "maximized", g.maximized) || !read_bool(o, "fullscreen", g.fullscreen))
      continue;
    if (g.width < 1 || g.height < 1) continue;
    // Stored only after every check, so a half-read geometry never reaches the map.
    out[label] = g;
  }
  return out;
}

WindowStates load_window_states(const std::string& file) {
  // Read on the main thread at start: a FIFO at the name must not hang the window.
  int err = 0;
  auto content = safe_file::read_regular(file.c_str(), err);
  if (!content) return {};
  // With exceptions off, bad JSON comes back as a discarded value.
  json j = json::parse(*content, nullptr, false);
  if (j.is_discarded()) return {};
  return states_from_json(j);
}

void save_window_states(const std::string& file, const WindowStates& states) {
  std::string text = to_json(states).dump(2);
  std::string tmp = file + ".tmp";
  // A new file each time: a link left at the temporary name must not receive the geometry.
  if (int err = safe_file::write_new(tmp.c_str(), text, 0600, false))
    throw std::runtime_error("cannot write " + tmp + ": " + text::os_error(err));
  if (::rename(tmp.c_str(), file.c_str()) != 0)
    throw std::runtime_error("cannot replace " + file + ": " + text::os_error(errno));
}

}  // namespace kestrune::shell
