/*
 * Tests the way from a page's request to a handler and back: reading messages that must carry the
 * bridge secret, routing requests by sender, method and address, passing calls to a plugin handler
 * or the command table, and writing answers and events as JSON text. Routing a request and running
 * a call are driven separately, with a body reader and handlers that record their use, so no
 * window is needed. The last test covers looking up the page's files in a table.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/bridge_route.hpp"

namespace kestrune::shell {
namespace {

TEST(BridgeCall, OnlyMessagesWithTheSecretAreRead) {
  std::string secret = new_bridge_secret();
  ASSERT_EQ(secret.size(), 64u);
  EXPECT_NE(secret, new_bridge_secret());
  std::string why;

  auto call = read_call(
      R"({"secret":")" + secret + R"(","cmd":"plugin:dialog|open","args":{"multiple":true}})",
      secret, why);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->cmd, "plugin:dialog|open");
  EXPECT_EQ(call->args, nlohmann::json({{"multiple", true}}));
  // A message without args is read as if it carried an empty object, so handlers get an object
  // either way.
  auto no_args = read_call(R"({"secret":")" + secret + R"(","cmd":"get_uid"})", secret, why);
  ASSERT_TRUE(no_args);
  EXPECT_EQ(no_args->args, nlohmann::json::object());

  std::string wrong = secret;
  // Changes one character and keeps the length; the choice of a or b makes sure the result differs
  // whatever stood there.
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  // Missing, one character off, one character short, and not a string: the reason is the same for
  // the four, so it does not say which check failed.
  for (const std::string& msg : std::vector<std::string>{
           R"({"cmd":"get_uid"})", R"({"secret":")" + wrong + R"(","cmd":"get_uid"})",
           R"({"secret":")" + secret.substr(1) + R"(","cmd":"get_uid"})",
           R"({"secret":5,"cmd":"x"})"}) {
    why.clear();
    EXPECT_FALSE(read_call(msg, secret, why)) << msg;
    EXPECT_EQ(why, "the message does not come from the application page");
  }
  EXPECT_FALSE(read_call("[1]", secret, why));
  EXPECT_FALSE(read_call(R"({"secret":")" + secret + R"(","cmd":7})", secret, why));
  EXPECT_EQ(why, "the message names no command");
  // The two empty secrets are equal, yet the call is refused: a bridge without a secret must not
  // match a message with an empty one.
  EXPECT_FALSE(read_call(R"({"secret":"","cmd":"x"})", "", why)) << "no secret, no calls";
}

TEST(BridgeCall, PluginNamesAndPageAddresses) {
  EXPECT_EQ(split_plugin_command("plugin:dialog|open"),
            std::make_pair(std::string("dialog"), std::string("open")));
  EXPECT_FALSE(split_plugin_command("get_uid"));
  // Both parts must be non-empty and a bar must separate them; otherwise there is no pair.
  EXPECT_FALSE(split_plugin_command("plugin:dialog"));
  EXPECT_FALSE(split_plugin_command("plugin:|open"));
  EXPECT_FALSE(split_plugin_command("plugin:dialog|"));
  EXPECT_TRUE(is_page_uri("kestrune://app/index.html"));
  EXPECT_FALSE(is_page_uri("kestrune://app.evil/index.html"));
  EXPECT_FALSE(is_page_uri("https://example.com/"));
  EXPECT_FALSE(is_page_uri("http://127.0.0.1:8000/secret/home/u/a.mp4"));
}

TEST(BridgeScripts, AnswersCarryTheEventsThatWereWaiting) {
  EventQueue q;
  EXPECT_EQ(q.take(), "[]");
  q.push(event_entry("FFMPEG_PROGRESS", {{"jobId", "a\"b"}, {"progress", 0.5}}));
  q.push(event_entry("PING", "\xff"));  // not UTF-8: replaced, not thrown
  std::string events = q.take();
  // Each entry is an array of name and payload, and take() joins them in the order pushed. The
  // byte 0xff comes out as the replacement character.
  EXPECT_EQ(events, R"([["FFMPEG_PROGRESS",{"jobId":"a\"b","progress":0.5}],["PING","�"]])");
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.take(), "[]") << "taken once";

  // Object keys come out sorted, because nlohmann::json keeps them so. Neither an empty events
  // text nor [] adds an events member to an answer.
  EXPECT_EQ(answer_text(true, {{"b", 1}, {"a", nullptr}}, "", ""), R"({"ok":{"a":null,"b":1}})");
  EXPECT_EQ(answer_text(true, nullptr, "", "[]"), R"({"ok":null})");
  // The events text is already JSON and is put in as it stands, while the error is escaped as a
  // string.
  EXPECT_EQ(answer_text(false, nullptr, "No \"file\"", events),
            R"({"err":"No \"file\"","events":)" + events + "}");
  EXPECT_EQ(events_text(""), R"({"events":[]})");
  EXPECT_EQ(events_text(events), R"({"events":)" + events + "}");
  // With false as the third argument parse returns a discarded value for bad JSON instead of
  // throwing, so the text can be shown in the failure.
  for (const std::string& text : {answer_text(true, "x", "", events), events_text(events)})
    EXPECT_FALSE(nlohmann::json::parse(text, nullptr, false).is_discarded()) << text;

  std::string boot = bootstrap_script("s3cr3t", {{"skipShow", true}});
  EXPECT_NE(boot.find(R"(var secret = "s3cr3t";)"), std::string::npos);
  EXPECT_NE(boot.find(R"(var base = "kestrune://app/__bridge/";)"), std::string::npos);
  EXPECT_NE(boot.find(R"(Object.freeze({"skipShow":true}))"), std::string::npos);
}

TEST(BridgeCall, TheEventRequestNeedsTheSecretToo) {
  std::string secret = new_bridge_secret();
  std::string why;
  EXPECT_TRUE(read_event_request(R"({"secret":")" + secret + R"("})", secret, why));
  for (const std::string& msg :
       {std::string(R"({})"), std::string(R"({"secret":"x"})"), std::string("[")}) {
    why.clear();
    EXPECT_FALSE(read_event_request(msg, secret, why)) << msg;
    EXPECT_FALSE(why.empty());
  }
}

// A request from our page unless a case says otherwise.
struct RequestCase {
  const char* name;
  std::string path = "/__bridge/call";
  std::string method = "POST";
  bool from_window = true;
  std::string page = "kestrune://app/index.html";
  std::optional<std::string> body;  // the secret's place is written "@"
  bool trace = false;
  BridgeAction::Kind kind = BridgeAction::Kind::Refuse;
  // 200 is also the default for a refusal: a bad call is still answered as a normal reply with an
  // err member. Refusals with another status say so in their case.
  int status = 200;
  std::string text = "";  // Refuse: the answer; Trace: the stamp
  bool read = true;       // whether the body is read at all
};

constexpr const char* kNoSuchAddress = R"({"err":"refused: no such bridge address"})";
constexpr const char* kNotOurs =
    R"({"err":"refused: the message does not come from the application page"})";

// A sender that is not our page: refused before its body is read, whatever it sends.
RequestCase not_our_page(RequestCase sent) {
  sent.kind = BridgeAction::Kind::Refuse;
  sent.status = 403;
  sent.text = kNotOurs;
  sent.read = false;
  return sent;
}

TEST(BridgeRoute, RequestsAreTakenOnlyFromOurPageAndAtKnownAddresses) {
  using K = BridgeAction::Kind;
  const RequestCase cases[] = {
      {.name = "a call", .body = R"({"secret":"@","cmd":"get_uid"})", .kind = K::Call},
      {.name = "the event request",
       .path = "/__bridge/events",
       .body = R"({"secret":"@"})",
       .kind = K::Events},
      {.name = "a stamp with the trace on",
       .path = "/__bridge/trace",
       .body = "mounted",
       .trace = true,
       .kind = K::Trace,
       .text = "mounted"},
      not_our_page({.name = "a view of no window",
                    .from_window = false,
                    .body = R"({"secret":"@","cmd":"x"})"}),
      not_our_page({.name = "another page in our window",
                    .page = "https://example.com/",
                    .body = R"({"secret":"@","cmd":"x"})"}),
      not_our_page({.name = "a look-alike origin",
                    .page = "kestrune://app.evil/index.html",
                    .body = R"({"secret":"@","cmd":"x"})"}),
      not_our_page({.name = "a window that shows nothing", .page = "", .body = "{}"}),
      {.name = "a GET",
       .method = "GET",
       .body = "",
       .kind = K::Refuse,
       .status = 405,
       .text = R"({"err":"refused: the bridge takes POST requests only"})",
       .read = false},
      {.name = "no method",
       .method = "",
       .body = "",
       .kind = K::Refuse,
       .status = 405,
       .text = R"({"err":"refused: the bridge takes POST requests only"})",
       .read = false},
      {.name = "an unreadable body",
       .body = std::nullopt,
       .kind = K::Refuse,
       .status = 400,
       .text = R"({"err":"refused: the message could not be read"})"},
      // A bad call rejects the page's promise with the reason, as a failed command does.
      {.name = "a call without the secret",
       .body = R"({"cmd":"get_uid"})",
       .kind = K::Refuse,
       .text = kNotOurs},
      {.name = "a call that is not an object",
       .body = "[1]",
       .kind = K::Refuse,
       .text = R"({"err":"refused: the message is not a JSON object"})"},
      {.name = "a call naming no command",
       .body = R"({"secret":"@","cmd":null})",
       .kind = K::Refuse,
       .text = R"({"err":"refused: the message names no command"})"},
      {.name = "an event request without the secret",
       .path = "/__bridge/events",
       .body = "{}",
       .kind = K::Refuse,
       .status = 403,
       .text = kNotOurs},
      {.name = "a stamp with the trace off",
       .path = "/__bridge/trace",
       .body = "mounted",
       .kind = K::Refuse,
       .status = 404,
       .text = kNoSuchAddress},
      {.name = "an unknown address",
       .path = "/__bridge/other",
       .body = R"({"secret":"@"})",
       .kind = K::Refuse,
       .status = 404,
       .text = kNoSuchAddress},
      {.name = "the bridge folder itself",
       .path = "/__bridge/",
       .body = R"({"secret":"@"})",
       .kind = K::Refuse,
       .status = 404,
       .text = kNoSuchAddress},
  };
  const std::string secret = new_bridge_secret();
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> body = c.body;
    // Puts the fresh secret in for the first @. A body without one stays as written, and nullopt,
    // the unreadable body, is passed on.
    if (body)
      if (auto at = body->find('@'); at != std::string::npos) body->replace(at, 1, secret);
    int reads = 0;
    // The body is offered as a function, so the router decides whether to read it and the count
    // shows whether it did. An unknown address is refused after one read, a foreign page after
    // none.
    BridgeRequest req{c.path, c.method, c.from_window, c.page, [&] {
                        ++reads;
                        return body;
                      }};
    BridgeAction a = route_request(req, secret, c.trace);
    EXPECT_EQ(a.kind, c.kind);
    if (c.kind == K::Refuse) {
      EXPECT_EQ(a.status, c.status);
      EXPECT_EQ(a.text, c.text);
      // why holds the bare reason and text the whole answer, so the two must agree for each
      // refusal.
      EXPECT_EQ("{\"err\":\"refused: " + a.why + "\"}", a.text);
    }
    if (c.kind == K::Trace) {
      EXPECT_EQ(a.text, c.text);
    }
    if (c.kind == K::Call) {
      EXPECT_EQ(a.call.cmd, "get_uid");
      EXPECT_EQ(a.call.args, nlohmann::json::object());
    }
    // A sender that is not our page, or a wrong method, never gets its body read.
    EXPECT_EQ(reads, c.read ? 1 : 0);
  }
}

// What the page receives for one call, and which handler saw it.
struct Routed {
  std::vector<std::string> answers;  // answer_text of each reply
  std::vector<std::string> seen;     // "plugin:<p>|<c> <args>" or "table:<name> <args>"
};

// Builds handlers that write down who was called with what. They hold r by reference, so it must
// outlive the routes; note is copied into the handlers because the finder that makes them returns
// first.
CallRoutes test_routes(Routed& r) {
  auto note = [&r](const std::string& who, const nlohmann::json& args) {
    r.seen.push_back(who + " " + args.dump());
  };
  return CallRoutes{
      [note](std::string_view plugin, std::string_view command) -> BoundCommand {
        std::string who = "plugin:" + std::string(plugin) + "|" + std::string(command);
        if (plugin == "dialog" && command == "open")
          return [note, who](const nlohmann::json& args, commands::Reply& reply) {
            note(who, args);
            reply(commands::Answer::success(args.value("title", "")));
          };
        if (plugin == "fs" && command == "read")
          return [note, who](const nlohmann::json& args, commands::Reply&) {
            note(who, args);
            // Throws without having replied, so the router has to turn the exception's text into
            // the answer.
            throw std::runtime_error("invalid args `path`: missing required key path");
          };
        // Takes the reply along for later, then fails: the error is not a second answer.
        if (plugin == "menu" && command == "popup")
          return [note, who](const nlohmann::json& args, commands::Reply& reply) {
            note(who, args);
            commands::Reply later = std::move(reply);
            // Emptied by hand because a moved-from function object need not be empty; reply is a
            // reference, so its holder sees the change.
            reply = nullptr;
            later(commands::Answer::success(7));
            throw std::runtime_error("after the answer");
          };
        // An empty BoundCommand says there is no such plugin command, which the page gets as a not
        // found error.
        return {};
      },
      [note](std::string_view name, const nlohmann::json& args, commands::Reply reply) {
        note("table:" + std::string(name), args);
        reply(commands::Answer::success(nlohmann::json{{"uid", 1}}));
      }};
}

TEST(BridgeRoute, CallsReachTheirHandlerAndAnswerOnce) {
  struct Case {
    const char* cmd;
    nlohmann::json args;
    std::vector<std::string> answers;
    std::vector<std::string> seen;
  };
  const Case cases[] = {
      {"plugin:dialog|open",
       {{"title", "Pick"}},
       {R"({"ok":"Pick"})"},
       {R"(plugin:dialog|open {"title":"Pick"})"}},
      {"get_uid", nlohmann::json::object(), {R"({"ok":{"uid":1}})"}, {"table:get_uid {}"}},
      {"plugin:fs|read",
       nlohmann::json::object(),
       {R"({"err":"invalid args `path`: missing required key path"})"},
       {"plugin:fs|read {}"}},
      {"plugin:menu|popup", nlohmann::json::object(), {R"({"ok":7})"}, {"plugin:menu|popup {}"}},
      // Unknown plugin names and commands, and malformed plugin names, never reach the table.
      {"plugin:dialog|save",
       nlohmann::json::object(),
       {R"({"err":"Command plugin:dialog|save not found"})"},
       {}},
      {"plugin:nothing|open",
       nlohmann::json::object(),
       {R"({"err":"Command plugin:nothing|open not found"})"},
       {}},
      {"plugin:dialog",
       nlohmann::json::object(),
       {R"({"err":"Command plugin:dialog not found"})"},
       {}},
      {"plugin:|open",
       nlohmann::json::object(),
       {R"({"err":"Command plugin:|open not found"})"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    Routed r;
    route_call(test_routes(r), BridgeCall{c.cmd, c.args}, [&r](commands::Answer a) {
      r.answers.push_back(answer_text(a.ok, a.value, a.error, ""));
    });
    // Comparing whole lists also catches a second answer: popup must give the 7 and nothing for
    // the exception thrown after it. The check comes right after route_call, as these handlers
    // reply before they return.
    EXPECT_EQ(r.answers, c.answers);
    EXPECT_EQ(r.seen, c.seen);
  }
}

TEST(Assets, RequestPathsFindTheirFiles) {
  static const unsigned char html[] = "<html>";
  static const unsigned char js[] = "x";
  // The sizes leave out the zero byte that ends a literal: the array html has 7 bytes, the asset
  // 6.
  const Asset table[] = {{"index.html", html, 6}, {"assets/app.js", js, 1}};
  // Results are compared by address, so the entry of the table itself has to come back. Both the
  // bare slash and the empty path mean index.html.
  EXPECT_EQ(find_asset(table, "/"), &table[0]);
  EXPECT_EQ(find_asset(table, ""), &table[0]);
  EXPECT_EQ(find_asset(table, "/index.html?x=1"), &table[0]);
  EXPECT_EQ(find_asset(table, "/assets/app.js#frag"), &table[1]);
  // Just the root stands for index.html; a folder has no default file, and a path with .. is not
  // resolved but finds nothing.
  EXPECT_EQ(find_asset(table, "/assets/"), nullptr);
  EXPECT_EQ(find_asset(table, "/../index.html"), nullptr);
}

}  // namespace
}  // namespace kestrune::shell
