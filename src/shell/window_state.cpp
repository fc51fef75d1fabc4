#include "shell/window_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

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
bool read_int(const json& o, const char* key, int& out) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return false;
  auto v = it->get<long long>();
  if (v < -1'000'000 || v > 1'000'000) return false;
  out = static_cast<int>(v);
  return true;
}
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
    out[label] = g;
  }
  return out;
}

WindowStates load_window_states(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::stringstream s;
  s << in.rdbuf();
  json j = json::parse(s.str(), nullptr, false);
  if (j.is_discarded()) return {};
  return states_from_json(j);
}

void save_window_states(const std::string& file, const WindowStates& states) {
  std::string text = to_json(states).dump(2);
  std::string tmp = file + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + tmp + ": " + text::os_error(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      throw std::runtime_error("cannot write " + tmp + ": " + text::os_error(e));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), file.c_str()) != 0)
    throw std::runtime_error("cannot replace " + file + ": " + text::os_error(errno));
}

}  // namespace kestrune::shell
