/*
 * Decides what becomes of a request the page posts to the bridge, and hands accepted calls to
 * their handler. route_request checks the sender, the method, the body and the path in that order
 * and returns an action without running the command. For an action of kind Call, route_call picks
 * the handler by name, and a plugin command or the plain command table answers through the reply.
 */
#include "shell/bridge_route.hpp"

#include <exception>
#include <utility>

namespace kestrune::shell {

namespace {

// The text is built before why is moved out: the page gets the reason after "refused: ", the log
// gets it bare.
BridgeAction refuse(int status, std::string why) {
  BridgeAction a;
  a.kind = BridgeAction::Kind::Refuse;
  a.status = status;
  a.text = answer_text(false, nullptr, "refused: " + why, "");
  a.why = std::move(why);
  return a;
}

BridgeAction of_kind(BridgeAction::Kind kind) {
  BridgeAction a;
  a.kind = kind;
  return a;
}

}  // namespace

BridgeAction route_request(const BridgeRequest& req, const std::string& secret, bool trace) {
  if (!req.from_window || !is_page_uri(req.page))
    return refuse(403, "the message does not come from the application page");
  if (req.method != "POST") return refuse(405, "the bridge takes POST requests only");
  std::optional<std::string> body = req.read_body ? req.read_body() : std::string();
  if (!body) return refuse(400, "the message could not be read");

  std::string_view path = req.path;
  constexpr std::string_view base = kBridgePath;
  // substr stops at the end of a short path, which then compares unequal. "/__bridge/call" loses
  // 10 characters and leaves "call".
  if (path.substr(0, base.size()) != base) return refuse(404, "no such bridge address");
  path.remove_prefix(base.size());
  std::string why;
  if (path == "call") {
    std::optional<BridgeCall> call = read_call(*body, secret, why);
    // Answered like any failed call, so the page's promise rejects with the reason.
    if (!call) return refuse(200, why);
    BridgeAction a = of_kind(BridgeAction::Kind::Call);
    a.call = std::move(*call);
    return a;
  }
  if (path == "events") {
    if (!read_event_request(*body, secret, why)) return refuse(403, why);
    return of_kind(BridgeAction::Kind::Events);
  }
  if (path == "trace" && trace) {
    BridgeAction a = of_kind(BridgeAction::Kind::Trace);
    a.text = std::move(*body);
    return a;
  }
  return refuse(404, "no such bridge address");
}

void route_call(const CallRoutes& routes, const BridgeCall& call, commands::Reply reply) {
  auto plugin = split_plugin_command(call.cmd);
  if (!plugin) {
    if (call.cmd.rfind("plugin:", 0) == 0) {
      reply(commands::Answer::failure("Command " + call.cmd + " not found"));
      return;
    }
    routes.table(call.cmd, call.args, std::move(reply));
    return;
  }
  BoundCommand cmd = routes.plugin(plugin->first, plugin->second);
  if (!cmd) {
    reply(commands::Answer::failure("Command " + call.cmd + " not found"));
    return;
  }
  try {
    // The catch below tests reply because the command may have moved it out before throwing.
    cmd(call.args, reply);
  } catch (const std::exception& e) {
    if (reply) reply(commands::Answer::failure(e.what()));
  }
}

}  // namespace kestrune::shell
