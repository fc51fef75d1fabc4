#include <gtest/gtest.h>

#include "shell/assets.hpp"
#include "shell/bridge.hpp"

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
  auto no_args = read_call(R"({"secret":")" + secret + R"(","cmd":"get_uid"})", secret, why);
  ASSERT_TRUE(no_args);
  EXPECT_EQ(no_args->args, nlohmann::json::object());

  std::string wrong = secret;
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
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
  EXPECT_FALSE(read_call(R"({"secret":"","cmd":"x"})", "", why)) << "no secret, no calls";
}

TEST(BridgeCall, PluginNamesAndPageAddresses) {
  EXPECT_EQ(split_plugin_command("plugin:dialog|open"),
            std::make_pair(std::string("dialog"), std::string("open")));
  EXPECT_FALSE(split_plugin_command("get_uid"));
  EXPECT_FALSE(split_plugin_command("plugin:dialog"));
  EXPECT_FALSE(split_plugin_command("plugin:|open"));
  EXPECT_FALSE(split_plugin_command("plugin:dialog|"));
  EXPECT_TRUE(is_page_uri("kestrune://app/index.html"));
  EXPECT_FALSE(is_page_uri("kestrune://app.evil/index.html"));
  EXPECT_FALSE(is_page_uri("https://example.com/"));
  EXPECT_FALSE(is_page_uri("kestrune-media://localhost/x"));
}

TEST(BridgeScripts, AnswersCarryTheEventsThatWereWaiting) {
  EventQueue q;
  EXPECT_EQ(q.take(), "[]");
  q.push(event_entry("FFMPEG_PROGRESS", {{"jobId", "a\"b"}, {"progress", 0.5}}));
  q.push(event_entry("PING", "\xff"));  // not UTF-8: replaced, not thrown
  std::string events = q.take();
  EXPECT_EQ(events, R"([["FFMPEG_PROGRESS",{"jobId":"a\"b","progress":0.5}],["PING","�"]])");
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.take(), "[]") << "taken once";

  EXPECT_EQ(answer_text(true, {{"b", 1}, {"a", nullptr}}, "", ""), R"({"ok":{"a":null,"b":1}})");
  EXPECT_EQ(answer_text(true, nullptr, "", "[]"), R"({"ok":null})");
  EXPECT_EQ(answer_text(false, nullptr, "No \"file\"", events),
            R"({"err":"No \"file\"","events":)" + events + "}");
  EXPECT_EQ(events_text(""), R"({"events":[]})");
  EXPECT_EQ(events_text(events), R"({"events":)" + events + "}");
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

TEST(Assets, RequestPathsFindTheirFiles) {
  static const unsigned char html[] = "<html>";
  static const unsigned char js[] = "x";
  const Asset table[] = {{"index.html", html, 6}, {"assets/app.js", js, 1}};
  EXPECT_EQ(find_asset(table, "/"), &table[0]);
  EXPECT_EQ(find_asset(table, ""), &table[0]);
  EXPECT_EQ(find_asset(table, "/index.html?x=1"), &table[0]);
  EXPECT_EQ(find_asset(table, "/assets/app.js#frag"), &table[1]);
  EXPECT_EQ(find_asset(table, "/assets/"), nullptr);
  EXPECT_EQ(find_asset(table, "/../index.html"), nullptr);
}

}  // namespace
}  // namespace kestrune::shell
