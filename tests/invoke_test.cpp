// The headless tool end to end: real setup, real command table, JSON lines out.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_support.hpp"

namespace kestrune {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::run;
using testing::TempDir;

// Each test owns a fresh home folder, and the tool finds its work directory through XDG_DATA_HOME,
// so no run sees files left by another test. Runs within one test do share the folder, and with it
// the log.
class InvokeTest : public ::testing::Test {
 protected:
  TempDir home;
  fs::path work() const { return home.path() / "com.kestrune.app"; }
  fs::path log() const { return work() / "logs" / "kestrune-invoke_rCURRENT.log"; }
  testing::RunResult invoke(std::vector<std::string> args) {
    args.insert(args.begin(), KESTRUNE_INVOKE);
    return run(args, {{"XDG_DATA_HOME", home.str()}});
  }
  // The last line of standard output, parsed.
  static nlohmann::json answer(const testing::RunResult& r) {
    // Skips trailing newlines first, then looks for the break before the last line. For "a\nb\n"
    // end is 2 and start is 1, so "b\n" is parsed; with a single line start is npos and parsing
    // begins at 0.
    auto end = r.out.find_last_not_of('\n');
    auto start = r.out.rfind('\n', end);
    return nlohmann::json::parse(r.out.substr(start == std::string::npos ? 0 : start + 1));
  }
};

TEST_F(InvokeTest, UnusableArgumentsExitWithTwo) {
  // The three rows are no command at all, arguments that are not JSON, and one argument too many.
  for (auto args :
       std::vector<std::vector<std::string>>{{}, {"get_uid", "{not json"}, {"a", "{}", "extra"}}) {
    auto r = invoke(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find("usage:"), std::string::npos);
  }
}

TEST_F(InvokeTest, SetupPreparesTheWorkDirectoryAndAnswersAsJson) {
  auto r = invoke({"check_file_exists", R"({"path":"/"})"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"ok\":true}\n");
  for (const char* name : {"bin", "logs", "tmp", "SrcVideos", "OutputVideos", "data"})
    EXPECT_TRUE(fs::is_directory(work() / name)) << name;
  std::string text = read_file(log());
  EXPECT_NE(text.find("] INFO [main.cpp:"), std::string::npos) << text;
  EXPECT_NE(text.find("work_dir: " + work().string() + "\n"), std::string::npos) << text;
  EXPECT_NE(
      text.find("FFmpeg sidecar bin dir prepended to PATH: " + work().string() + "/ffmpeg/bin\n"),
      std::string::npos);

  // Exit status 2 is kept for unusable arguments. A command that fails, even an unknown one, still
  // exits with 0 and reports the failure in the JSON, so callers must read the answer.
  auto bad = invoke({"nope"});
  EXPECT_EQ(bad.status, 0);
  EXPECT_EQ(answer(bad), nlohmann::json({{"err", "Command nope not found"}}));
}

TEST_F(InvokeTest, GrantPermissionLogsAndRefusesPathsOutside) {
  auto missing = invoke({"grant_permission", R"({"path":"ffmpeg/bin/ffmpeg"})"});
  EXPECT_EQ(answer(missing), nlohmann::json({{"ok", nullptr}}));
  auto outside = invoke({"grant_permission", R"({"path":"../../etc/hosts"})"});
  // The caller gets the same null answer as for the missing file above, so only the log and
  // standard error tell a refusal apart.
  EXPECT_EQ(answer(outside), nlohmann::json({{"ok", nullptr}}));
  // A refusal is an error line: in the log and on standard error.
  EXPECT_NE(outside.err.find("ERROR [main.cpp:"), std::string::npos) << outside.err;
  std::string text = read_file(log());
  EXPECT_NE(text.find("INFO [main.cpp:"), std::string::npos);
  EXPECT_NE(text.find("grant_permission: \"" + (work() / "ffmpeg/bin/ffmpeg").string() + "\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("grant_permission refused for \""), std::string::npos) << text;
}

TEST_F(InvokeTest, BatchTokenStartsAtOneInAFreshProcess) {
  auto r = invoke({"ffmpeg_batch_token", "{}"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(answer(r), nlohmann::json({{"ok", 1}}));
}

}  // namespace
}  // namespace kestrune
