// The page side of the bridge, as text: the script that every load of our page gets in its
// top frame, the messages it sends and the answers and events it gets back.
//
// The page posts each call to kestrune://app/__bridge/call and keeps one request to
// kestrune://app/__bridge/events open, which is answered as soon as events are waiting. Both
// go through our own scheme: a script message or an evaluated script would make WebKit start
// a JavaScript engine in this process to hand us the value (about 7 MB resident).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrune::shell {

inline constexpr const char* kAssetScheme = "kestrune";
inline constexpr const char* kPageOrigin = "kestrune://app";
inline constexpr const char* kBridgePath = "/__bridge/";

// 32 random bytes as hex. Only our own top-frame page learns it, through the bootstrap
// script; a message without it came from somewhere else (a sub-frame, another page).
std::string new_bridge_secret();

// `config` is exposed read-only to the page as __KESTRUNE_IPC__.config.
std::string bootstrap_script(const std::string& secret, const nlohmann::json& config);

// One event as the page gets it: ["name",payload].
std::string event_entry(const std::string& event, const nlohmann::ordered_json& payload);

// Events waiting for the page, in the order they were sent.
class EventQueue {
 public:
  void push(const std::string& entry);
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }
  // The waiting events as a JSON array, and none left.
  std::string take();

 private:
  std::string items_;  // entries joined by ","
};

// The answer to a call: {"ok":value} or {"err":"text"}, with the events that were waiting
// ("events":[...], left out when there are none) so that the page sees them first.
std::string answer_text(bool ok, const nlohmann::json& value, const std::string& error,
                        const std::string& events);
// The answer to the event request: {"events":[...]}.
std::string events_text(const std::string& events);

// Its implicit moves go through nlohmann::json's, which do not throw.
struct BridgeCall {  // NOLINT(bugprone-exception-escape)
  std::string cmd;
  nlohmann::json args;
};

// Reads one message ({secret, cmd, args} as JSON text). Nothing, with the reason in `why`,
// when it nests deeper than json_args::kMaxDepth, does not parse or does not carry `secret`.
std::optional<BridgeCall> read_call(std::string_view json_text, const std::string& secret,
                                    std::string& why);
// The event request: {secret}. False, with the reason in `why`, as for read_call.
bool read_event_request(std::string_view json_text, const std::string& secret, std::string& why);

// True for addresses of our embedded page (kestrune://app/...).
bool is_page_uri(std::string_view uri);

// "plugin:dialog|open" -> {"dialog", "open"}; nothing for a plain command name.
std::optional<std::pair<std::string, std::string>> split_plugin_command(std::string_view cmd);

}  // namespace kestrune::shell
