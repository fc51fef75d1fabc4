#include "shell/bridge.hpp"

#include "json_args.hpp"
#include "text.hpp"

namespace kestrune::shell {

std::string new_bridge_secret() { return text::random_hex(32); }

std::string bootstrap_script(const std::string& secret, const nlohmann::json& config) {
  // Answers arrive as JSON text and are parsed here, so the page sees exactly the value the
  // native side wrote; a rejection is always the plain error text.
  return R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var mh = handlers && handlers.)JS" +
         std::string(kHandlerName) + R"JS(;
  if (!mh || window.__KESTRUNE_IPC__) return;
  var secret = )JS" +
         json_args::dump(secret) + R"JS(;
  var sinks = [];
  function invoke(cmd, args) {
    return mh.postMessage({ secret: secret, cmd: String(cmd), args: args === undefined ? {} : args }).then(
      function (text) { return text === undefined || text === null || text === '' ? null : JSON.parse(text); },
      function (err) { throw (err && typeof err === 'object' && 'message' in err) ? String(err.message) : String(err); });
  }
  function subscribe(fn) {
    sinks.push(fn);
    return function () { var i = sinks.indexOf(fn); if (i >= 0) sinks.splice(i, 1); };
  }
  function deliver(name, payload) {
    sinks.slice().forEach(function (fn) { try { fn(name, payload); } catch (e) { console.error(e); } });
  }
  Object.defineProperty(window, '__KESTRUNE_IPC__', {
    value: Object.freeze({ invoke: invoke, subscribe: subscribe, deliver: deliver,
                           config: Object.freeze()JS" +
         json_args::dump(config) + R"JS() }),
    writable: false, configurable: false, enumerable: false
  });
})();)JS";
}

std::string event_script(const std::string& event, const nlohmann::ordered_json& payload) {
  return "window.__KESTRUNE_IPC__&&window.__KESTRUNE_IPC__.deliver(" + json_args::dump(event) +
         "," + payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + ");";
}

std::optional<BridgeCall> read_call(std::string_view json_text, const std::string& secret,
                                    std::string& why) {
  // Measured before parsing: a deeper value would not even be built.
  if (json_args::nests_deeper_than(json_text)) {
    why = "the message nests deeper than " + std::to_string(json_args::kMaxDepth) + " levels";
    return std::nullopt;
  }
  auto j = nlohmann::json::parse(json_text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    why = "the message is not a JSON object";
    return std::nullopt;
  }
  auto s = j.find("secret");
  if (secret.empty() || s == j.end() || !s->is_string() ||
      s->get_ref<const std::string&>().size() != secret.size()) {
    why = "the message does not come from the application page";
    return std::nullopt;
  }
  // Constant time, so the secret cannot be guessed byte by byte.
  const std::string& got = s->get_ref<const std::string&>();
  unsigned diff = 0;
  for (std::size_t i = 0; i < secret.size(); ++i)
    diff |= static_cast<unsigned char>(got[i] ^ secret[i]);
  if (diff != 0) {
    why = "the message does not come from the application page";
    return std::nullopt;
  }
  auto c = j.find("cmd");
  if (c == j.end() || !c->is_string()) {
    why = "the message names no command";
    return std::nullopt;
  }
  BridgeCall call;
  call.cmd = c->get<std::string>();
  auto a = j.find("args");
  // Moved, not copied: json's copy recurses once per level.
  if (a == j.end() || a->is_null())
    call.args = nlohmann::json::object();
  else
    call.args = std::move(*a);
  return call;
}

bool is_page_uri(std::string_view uri) {
  std::string prefix = std::string(kPageOrigin) + "/";
  return uri.substr(0, prefix.size()) == prefix;
}

std::optional<std::pair<std::string, std::string>> split_plugin_command(std::string_view cmd) {
  constexpr std::string_view p = "plugin:";
  if (cmd.substr(0, p.size()) != p) return std::nullopt;
  auto rest = cmd.substr(p.size());
  auto bar = rest.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return std::nullopt;
  return std::make_pair(std::string(rest.substr(0, bar)), std::string(rest.substr(bar + 1)));
}

}  // namespace kestrune::shell
