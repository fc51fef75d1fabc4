// What the page can send the shell: Range headers of media requests, bridge messages, and
// the window-state file it could have written below the work directory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/bridge.hpp"
#include "shell/range.hpp"
#include "shell/window_state.hpp"

using namespace kestrune::shell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t file_size = 0;
  for (int i = 0; i < 8; ++i) file_size = (file_size << 8) | data[i];
  file_size >>= (data[0] & 63);  // small sizes as often as large ones
  std::string_view text(reinterpret_cast<const char*>(data + 8), size - 8);

  ByteRange r = parse_range(text, file_size);
  if (r.kind == ByteRange::Partial) {
    if (r.start > r.end || r.end >= file_size) std::abort();
    if (r.length() == 0 || r.length() > file_size) std::abort();
  }
  if (r.kind == ByteRange::Unsatisfiable &&
      content_range(r, file_size) != "bytes */" + std::to_string(file_size))
    std::abort();

  std::string why;
  const std::string secret(64, 'a');
  if (auto call = read_call(text, secret, why)) {
    if (call->cmd.empty() && text.find("\"cmd\"") == std::string_view::npos) std::abort();
  } else if (why.empty()) {
    std::abort();
  }
  if (auto p = split_plugin_command(text)) {
    if (p->first.empty() || p->second.empty()) std::abort();
  }

  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_discarded()) {
    WindowStates s = states_from_json(j);
    for (const auto& [label, g] : s)
      if (g.width < 1 || g.height < 1) std::abort();
    if (states_from_json(to_json(s)) != s) std::abort();
  }
  return 0;
}
