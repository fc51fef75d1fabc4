/*
 * Builds and reads the JSON text that passes between the page and the native side. The bootstrap
 * script gives the page an object that posts commands to "call" and keeps one request open on
 * "events" in a loop. read_call() and read_event_request() put both kinds of message through the
 * same depth, shape and secret checks. Replies are made by answer_text() and events_text(), which
 * can carry the events gathered in an EventQueue. These texts are joined by hand, so each piece
 * must already be valid JSON.
 */
#include "shell/bridge.hpp"

#include "json_args.hpp"
#include "text.hpp"

namespace kestrune::shell {

std::string new_bridge_secret() {
  return text::random_hex(32);
}

// The inserted values pass through json_args::dump and so land in the script as literals. The
// script does nothing if the bridge object already exists, and it binds fetch at the start, so a
// later replacement of window.fetch does not affect it. After a failed event request it waits 20
// ms per miss in a row: 60 ms after the third, 1000 ms from the fiftieth on.
std::string bootstrap_script(const std::string& secret, const nlohmann::json& config) {
  // Answers arrive as JSON text and are parsed here, so the page sees exactly the value the
  // native side wrote; a rejection is always the plain error text. Events that came with an
  // answer are delivered before it settles, in the order they were sent.
  return R"JS((function () {
  'use strict';
  if (window.__KESTRUNE_IPC__ || typeof window.fetch !== 'function') return;
  var post = window.fetch.bind(window);
  var base = )JS" +
         json_args::dump(std::string(kPageOrigin) + kBridgePath) + R"JS(;
  var secret = )JS" +
         json_args::dump(secret) + R"JS(;
  var sinks = [];
  function text(e) { return (e && typeof e === 'object' && 'message' in e) ? String(e.message) : String(e); }
  function send(what, message) {
    return post(base + what, { method: 'POST', body: JSON.stringify(message), cache: 'no-store' })
      .then(function (r) { return r.text(); })
      .then(function (t) {
        var m = JSON.parse(t);
        if (m.events) m.events.forEach(function (e) { deliver(e[0], e[1]); });
        return m;
      });
  }
  function invoke(cmd, args) {
    var sent;
    try {
      sent = send('call', { secret: secret, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(text(e));
    }
    return sent.then(function (m) {
      if ('err' in m) throw String(m.err);
      return m.ok === undefined ? null : m.ok;
    }, function (e) { throw text(e); });
  }
  function subscribe(fn) {
    sinks.push(fn);
    return function () { var i = sinks.indexOf(fn); if (i >= 0) sinks.splice(i, 1); };
  }
  function deliver(name, payload) {
    sinks.slice().forEach(function (fn) { try { fn(name, payload); } catch (e) { console.error(e); } });
  }
  var misses = 0;
  function listen() {
    send('events', { secret: secret }).then(function (m) {
      if ('err' in m) throw m.err;
      misses = 0;
      listen();
    }).catch(function (e) {
      // A page on its way out gets here too; it stops with the page.
      if (++misses === 1) console.error('event channel: ' + text(e));
      setTimeout(listen, Math.min(1000, 20 * misses));
    });
  }
  Object.defineProperty(window, '__KESTRUNE_IPC__', {
    value: Object.freeze({ invoke: invoke, subscribe: subscribe, deliver: deliver,
                           config: Object.freeze()JS" +
         json_args::dump(config) + R"JS() }),
    writable: false, configurable: false, enumerable: false
  });
  listen();
})();)JS";
}

// Gives ["name",payload]; the script reads the two places as e[0] and e[1], so their order is
// fixed.
std::string event_entry(const std::string& event, const nlohmann::ordered_json& payload) {
  return "[" + json_args::dump(event) + "," +
         payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "]";
}

// The queue is held as comma-separated text without brackets; `entry` has to be one complete JSON
// value, as event_entry() makes it.
void EventQueue::push(const std::string& entry) {
  if (!items_.empty()) items_ += ',';
  items_ += entry;
}

// Hands over the events as one array and empties the queue. With entries a and b the result is
// [a,b]; an empty queue gives [], which answer_text() leaves out.
std::string EventQueue::take() {
  std::string out;
  out.reserve(items_.size() + 2);
  out += '[';
  out += items_;
  out += ']';
  items_.clear();
  return out;
}

// Gives {"ok":3} or {"err":"text"}. The page takes the presence of "err" as failure, so just one
// of the two is written, and `value` is ignored when `ok` is false.
std::string answer_text(bool ok, const nlohmann::json& value, const std::string& error,
                        const std::string& events) {
  std::string out =
      ok ? "{\"ok\":" + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
         : "{\"err\":" + json_args::dump(error);
  if (!events.empty() && events != "[]") out += ",\"events\":" + events;
  out += '}';
  return out;
}

std::string events_text(const std::string& events) {
  // An empty string would leave the object without a value after the colon, so it is written as an
  // empty array.
  return "{\"events\":" + (events.empty() ? std::string("[]") : events) + "}";
}

namespace {

// Constant time, so the secret cannot be guessed byte by byte.
bool carries_secret(const nlohmann::json& j, const std::string& secret) {
  auto s = j.find("secret");
  // An empty expected secret matches nothing, not even an empty string. The lengths must agree
  // because the loop reads both strings at the same index.
  if (secret.empty() || s == j.end() || !s->is_string() ||
      s->get_ref<const std::string&>().size() != secret.size())
    return false;
  const std::string& got = s->get_ref<const std::string&>();
  // Gathers the differing bits of all positions: "ab" against "ac" leaves 1, and only equal
  // strings leave 0.
  unsigned diff = 0;
  for (std::size_t i = 0; i < secret.size(); ++i)
    diff |= static_cast<unsigned char>(got[i] ^ secret[i]);
  return diff == 0;
}

// The message as a JSON object, or nothing with the reason in `why`.
std::optional<nlohmann::json> read_message(std::string_view json_text, const std::string& secret,
                                           std::string& why) {
  // Measured before parsing: a deeper value would not even be built.
  if (json_args::nests_deeper_than(json_text)) {
    why = "the message nests deeper than " + std::to_string(json_args::kMaxDepth) + " levels";
    return std::nullopt;
  }
  // The last argument turns exceptions off; malformed text comes back as a discarded value, tested
  // next.
  auto j = nlohmann::json::parse(json_text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    why = "the message is not a JSON object";
    return std::nullopt;
  }
  if (!carries_secret(j, secret)) {
    why = "the message does not come from the application page";
    return std::nullopt;
  }
  return j;
}

}  // namespace

// On failure `why` holds the reason and nothing is returned. Missing or null arguments become an
// empty object; other values, arrays included, are passed on as they came.
std::optional<BridgeCall> read_call(std::string_view json_text, const std::string& secret,
                                    std::string& why) {
  auto j = read_message(json_text, secret, why);
  if (!j) return std::nullopt;
  auto c = j->find("cmd");
  if (c == j->end() || !c->is_string()) {
    why = "the message names no command";
    return std::nullopt;
  }
  BridgeCall call;
  call.cmd = c->get<std::string>();
  auto a = j->find("args");
  // Moved, not copied: json's copy recurses once per level.
  if (a == j->end() || a->is_null())
    call.args = nlohmann::json::object();
  else
    call.args = std::move(*a);
  return call;
}

bool read_event_request(std::string_view json_text, const std::string& secret, std::string& why) {
  return read_message(json_text, secret, why).has_value();
}

bool is_page_uri(std::string_view uri) {
  // The slash belongs to the prefix: without it, a longer host name that merely begins with the
  // page's origin would match.
  std::string prefix = std::string(kPageOrigin) + "/";
  return uri.substr(0, prefix.size()) == prefix;
}

std::optional<std::pair<std::string, std::string>> split_plugin_command(std::string_view cmd) {
  constexpr std::string_view p = "plugin:";
  if (cmd.substr(0, p.size()) != p) return std::nullopt;
  auto rest = cmd.substr(p.size());
  auto bar = rest.find('|');
  // Both parts must be non-empty and the first bar divides them: "plugin:a|b|c" gives "a" and
  // "b|c", while "plugin:|b" and "plugin:a|" give none.
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return std::nullopt;
  return std::make_pair(std::string(rest.substr(0, bar)), std::string(rest.substr(bar + 1)));
}

}  // namespace kestrune::shell
