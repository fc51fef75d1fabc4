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

TEST(BridgeScripts, EventsAreCallsWithJsonArguments) {
  EXPECT_EQ(
      event_script("FFMPEG_PROGRESS", {{"jobId", "a\"b"}, {"progress", 0.5}}),
      R"(window.__KESTRUNE_IPC__&&window.__KESTRUNE_IPC__.deliver("FFMPEG_PROGRESS",{"jobId":"a\"b","progress":0.5});)");
  std::string boot = bootstrap_script("s3cr3t", {{"skipShow", true}});
  EXPECT_NE(boot.find(R"(var secret = "s3cr3t";)"), std::string::npos);
  EXPECT_NE(boot.find(R"(Object.freeze({"skipShow":true}))"), std::string::npos);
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
