// The page side of the bridge, as text: the script that every load of our page gets in its
// top frame, the messages it sends, and the script that delivers an event.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrune::shell {

inline constexpr const char* kAssetScheme = "kestrune";
inline constexpr const char* kPageOrigin = "kestrune://app";
inline constexpr const char* kHandlerName = "kestrune";

// 32 random bytes as hex. Only our own top-frame page learns it, through the bootstrap
// script; a message without it came from somewhere else (a sub-frame, another page).
std::string new_bridge_secret();

// `config` is exposed read-only to the page as __KESTRUNE_IPC__.config.
std::string bootstrap_script(const std::string& secret, const nlohmann::json& config);

// Calls the page's event sink with the event name and payload.
std::string event_script(const std::string& event, const nlohmann::ordered_json& payload);

struct BridgeCall {
  std::string cmd;
  nlohmann::json args;
};

// Reads one message ({secret, cmd, args} as JSON text). Nothing, with the reason in `why`,
// when it nests deeper than json_args::kMaxDepth, does not parse or does not carry `secret`.
std::optional<BridgeCall> read_call(std::string_view json_text, const std::string& secret,
                                    std::string& why);

// True for addresses of our embedded page (kestrune://app/...).
bool is_page_uri(std::string_view uri);

// "plugin:dialog|open" -> {"dialog", "open"}; nothing for a plain command name.
std::optional<std::pair<std::string, std::string>> split_plugin_command(std::string_view cmd);

}  // namespace kestrune::shell
