/*
 * Checks the command table and the dispatcher by sending named commands with JSON arguments and
 * looking at what comes back, on which thread, and whether it was already there when dispatch
 * returned. A helper turns the callback style of dispatch into a blocking call, and the tests read
 * its result. They pin the table's names, order and modes, the exact texts for rejected arguments,
 * and the difference between sync and async commands. The batch token test changes a process-wide
 * counter, so it compares against a value read just before.
 */
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "ffmpeg_runner.hpp"
#include "support/test_support.hpp"

namespace kestrune::commands {
namespace {
using nlohmann::json;

struct Called {
  Answer answer;
  bool before_return = false;  // answered before dispatch returned
  std::thread::id thread;
};

// Blocks until the handler answers: the callback fills the promise from whatever thread it runs
// on, and fut.get() waits for it. A command that drops its callback would hang the test here.
Called call(std::string_view name, const json& args) {
  auto ctx = std::make_shared<Context>();
  std::promise<std::pair<Answer, std::thread::id>> done;
  auto fut = done.get_future();
  dispatch(ctx, name, args, [&done](Answer a) {
    done.set_value({std::move(a), std::this_thread::get_id()});
  });
  Called c;
  // A zero wait only polls. True is certain for an answer given inside dispatch, but a quick
  // runtime thread could also finish before this poll, so the async test compares thread ids
  // instead.
  c.before_return = fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  auto [a, tid] = fut.get();
  c.answer = std::move(a);
  c.thread = tid;
  return c;
}

TEST(CommandTable, EveryNameWithItsMode) {
  const std::vector<std::pair<std::string_view, Mode>> want = {
      {"grant_permission", Mode::Sync},   {"open_dir", Mode::Sync},
      {"download_file", Mode::Async},     {"get_uid", Mode::Sync},
      {"unzip_file", Mode::Sync},         {"get_server_url", Mode::Async},
      {"probe_video", Mode::Async},       {"read_directory", Mode::Sync},
      {"check_file_exists", Mode::Sync},  {"check_app_update", Mode::Async},
      {"check_libs_update", Mode::Async}, {"install_and_relaunch_update", Mode::Async},
      {"detect_encoders", Mode::Async},   {"write_frontend_logs", Mode::Async},
      {"ffmpeg_batch_token", Mode::Sync}, {"execute_ffmpeg", Mode::Async},
      {"support_summary", Mode::Async},   {"support_close_ticket", Mode::Async},
      {"support_reply", Mode::Async},     {"support_ticket_detail", Mode::Async},
      {"support_tickets", Mode::Async},   {"support_create_ticket", Mode::Async},
      {"stop_ffmpeg", Mode::Sync},
  };
  // ASSERT, because the loop below indexes table() by the positions of the expected list. The
  // comparison is by index, so the order of the table is pinned too.
  ASSERT_EQ(table().size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(table()[i].name, want[i].first);
    EXPECT_EQ(table()[i].mode, want[i].second) << want[i].first;
    // Every name reaches a handler: none answers "not found".
    auto c = call(want[i].first, json::object());
    // With empty arguments many handlers may fail, and that is accepted here; what must not appear
    // is the dispatcher's own text for an unknown name.
    if (!c.answer.ok) {
      EXPECT_NE(c.answer.error, "Command " + std::string(want[i].first) + " not found");
    }
  }
}

TEST(CommandTable, RejectionTexts) {
  struct Case {
    const char* name;
    json args;
    const char* want;
  };
  // Names match by exact case, so "Read_directory" is unknown. The u32 cases sit just outside both
  // ends: -1 is below 0, and 4294967296 is one above the largest value, 4294967295.
  const Case cases[] = {
      {"no_such_command", json::object(), "Command no_such_command not found"},
      {"Read_directory", {{"path", "/"}}, "Command Read_directory not found"},
      {"grant_permission", json::object(),
       "invalid args `path` for command `grant_permission`: command grant_permission missing "
       "required key path"},
      {"read_directory",
       {{"path", 5}},
       "invalid args `path` for command `read_directory`: invalid type: integer `5`, expected a "
       "string"},
      {"check_file_exists",
       {{"path", nullptr}},
       "invalid args `path` for command `check_file_exists`: invalid type: null, expected a "
       "string"},
      {"unzip_file",
       {{"zipPath", "/x.zip"}},
       "invalid args `destDir` for command `unzip_file`: command unzip_file missing required key "
       "destDir"},
      {"support_tickets",
       {{"page", -1}},
       "invalid args `page` for command `support_tickets`: invalid value: integer `-1`, expected "
       "u32"},
      {"support_tickets",
       {{"page", 4294967296}},
       "invalid args `page` for command `support_tickets`: invalid value: integer `4294967296`, "
       "expected u32"},
      {"support_tickets",
       {{"page", "2"}},
       "invalid args `page` for command `support_tickets`: invalid type: string \"2\", expected "
       "u32"},
      {"execute_ffmpeg",
       {{"requestData", json::object()}, {"batchToken", 1.5}},
       "invalid args `batchToken` for command `execute_ffmpeg`: invalid type: floating point "
       "`1.5`, expected u64"},
      {"support_create_ticket",
       {{"subject", "s"},
        {"message", "m"},
        {"contactEmail", "e"},
        {"language", "en"},
        {"attachLog", "yes"}},
       "invalid args `attachLog` for command `support_create_ticket`: invalid type: string "
       "\"yes\", expected a "
       "boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(c.name, c.args);
    EXPECT_FALSE(r.answer.ok);
    EXPECT_EQ(r.answer.error, c.want);
    // Argument errors are answered at once, even for async commands.
    EXPECT_TRUE(r.before_return);
  }
}

TEST(CommandTable, OptionalArgumentsAcceptAbsentAndNull) {
  for (json args : {json::object(), json{{"page", nullptr}}, json{{"page", 3}}}) {
    auto r = call("support_tickets", args);
    // The command may still fail for reasons of its own, so the test looks just for the argument
    // error's wording and not for success.
    EXPECT_EQ(r.answer.error.find("invalid args"), std::string::npos) << args.dump();
  }
}

TEST(CommandTable, SyncAnswersOnTheCallerAndAsyncOnTheRuntime) {
  // The extra key "ignored" shows that arguments the command does not know are passed over, not
  // rejected.
  auto sync = call("check_file_exists", {{"path", "/"}, {"ignored", 1}});
  EXPECT_TRUE(sync.before_return);
  EXPECT_EQ(sync.thread, std::this_thread::get_id());
  ASSERT_TRUE(sync.answer.ok);
  EXPECT_EQ(sync.answer.value, true);

  auto async = call("get_server_url", json::object());
  EXPECT_NE(async.thread, std::this_thread::get_id());
}

// The first value in a fresh process is checked through the headless tool (invoke_test):
// other tests in this binary may already have stopped a batch.
TEST(CommandTable, BatchTokenFollowsTheCounter) {
  auto before = ffmpeg_runner::BATCH_TOKEN.load();
  EXPECT_EQ(call("ffmpeg_batch_token", json::object()).answer.value, before);
  ffmpeg_runner::BATCH_TOKEN.fetch_add(1);
  EXPECT_EQ(call("ffmpeg_batch_token", json::object()).answer.value, before + 1);
}

}  // namespace
}  // namespace kestrune::commands
