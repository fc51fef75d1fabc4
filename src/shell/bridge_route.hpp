// Where the bridge sends what the page posts: which requests below kestrune://app/__bridge/
// it takes, and which handler a call reaches. Nothing here touches the web view, so the
// unit tests drive it with plain values.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "shell/bridge.hpp"

namespace kestrune::shell {

// One request to the bridge, as the web view hands it over.
struct BridgeRequest {
  std::string_view path;     // the request's path, "/__bridge/call" and the like
  std::string_view method;   // empty when there is none
  bool from_window = false;  // sent by the web view of one of our windows
  std::string_view page;     // the address that web view shows; empty when none
  // The whole body; nothing when it cannot be read. Only called once the sender is known.
  std::function<std::optional<std::string>()> read_body;
};

// What to do with a request.
// Its implicit moves go through nlohmann::json's, which do not throw.
struct BridgeAction {  // NOLINT(bugprone-exception-escape)
  enum class Kind {
    Refuse,  // answer `status` with `text`; `why` is for the log
    Call,    // run `call`
    Events,  // keep the request open as the page's event request
    Trace,   // stamp `text`, the page's own start-up stamp, and answer "{}"
  };
  Kind kind = Kind::Refuse;
  int status = 200;
  std::string text;
  std::string why;
  BridgeCall call;
};

// `trace` is whether the start-up trace is on: without it the page's stamps have no address.
BridgeAction route_request(const BridgeRequest& req, const std::string& secret, bool trace);

// A plugin command bound to the window that called. It may keep `reply` (moving it out) to
// answer later; what it leaves there when it throws is answered with the exception's text.
using BoundCommand = std::function<void(const nlohmann::json& args, commands::Reply& reply)>;

struct CallRoutes {
  // The command that "plugin:<plugin>|<command>" names; an empty function when none.
  std::function<BoundCommand(std::string_view plugin, std::string_view command)> plugin;
  // Every plain command name.
  std::function<void(std::string_view name, const nlohmann::json& args, commands::Reply reply)>
      table;
};

// Hands `call` to its handler, which answers through `reply`. A name of the plugin form that
// names no registered command is answered "Command <name> not found", and so is any other
// name starting "plugin:": those never reach the table.
void route_call(const CallRoutes& routes, const BridgeCall& call, commands::Reply reply);

}  // namespace kestrune::shell
