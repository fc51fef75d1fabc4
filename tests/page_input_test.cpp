// What the page sends is not trusted: values nested without end, paths with a NUL in them,
// arguments missing in any combination. Through the bridge's reader, the real command table
// and the headless tool.
#include <future>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "json_args.hpp"
#include "shell/bridge.hpp"
#include "shell/plugin_args.hpp"
#include "support/test_support.hpp"

namespace kestrune {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Builds JSON text with exactly the given number of array levels: nested(3) is "[[[7]]]".
std::string nested(std::size_t levels, const std::string& inner = "7") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

// Runs one command through the real table and waits for its answer, whether it comes at once or
// from another thread. The callback refers to the local promise, which is sound only because get()
// blocks until the answer is set; a command that never answers would hang the test here. Emitted
// events are dropped.
commands::Answer call(std::string_view name, const json& args) {
  auto ctx = std::make_shared<commands::Context>();
  ctx->emit = [](const std::string&, const commands::Value&) {};
  std::promise<commands::Answer> done;
  auto fut = done.get_future();
  commands::dispatch(ctx, name, args,
                     [&done](commands::Answer a) { done.set_value(std::move(a)); });
  return fut.get();
}

// ---- depth ----

TEST(NestingDepth, CountsBracketsOutsideStrings) {
  struct Case {
    std::string text;
    std::size_t limit;
    bool deeper;
  };
  // A scalar has depth 0 and each open bracket or brace adds one, so siblings do not add up. The
  // rows with backslashes check where a string ends: an escaped quote stays inside it, while the
  // quote after an escaped backslash closes it, and brackets count again from there.
  const Case cases[] = {
      {"7", 0, false},
      {"[]", 0, true},
      {"[]", 1, false},
      {"[[],[],{}]", 2, false},
      {R"({"a":[{"b":1}]})", 3, false},
      {R"({"a":[{"b":1}]})", 2, true},
      {R"(["[[[[", "{{{{"])", 1, false},
      {R"(["\"[[[[", "\\", "[[["])", 1, false},
      {R"(["\\"], [[1]])", 2, false},
      {R"(["\\"], [[[1]]])", 2, true},
      {"]]]]][[", 2, false},  // closers without openers never lower the count below zero
      {"]]]]][[[", 2, true},
      {nested(512), 512, false},
      {nested(513), 512, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_args::nests_deeper_than(c.text, c.limit), c.deeper)
        << c.text.substr(0, 40) << " limit " << c.limit;
  }
  // Without a second argument the limit is 512, and exactly 512 levels still pass.
  EXPECT_FALSE(json_args::nests_deeper_than(nested(512)));
  EXPECT_TRUE(json_args::nests_deeper_than(nested(513)));
}

TEST(NestingDepth, FlatCopyKeepsEveryLevel) {
  const json v = json::parse(R"({"a":[1,{"b":[null,true,"s",2.5]}],"c":{}})");
  EXPECT_EQ(json_args::copy_flat(v), v);
  // Small values can be compared as a whole, as above. Here a comparison would recurse once per
  // level, so the copy is checked by walking down it.
  const json deep = json::parse(nested(100000));
  const json copy = json_args::copy_flat(deep);
  const json* at = &copy;
  std::size_t levels = 0;
  // Follows a pointer from level to level, so nothing is copied and the stack does not grow. The
  // loop ends at the inner 7, which is no array.
  while (at->is_array() && at->size() == 1) {
    at = &(*at)[0];
    ++levels;
  }
  EXPECT_EQ(levels, 100000u);
  EXPECT_EQ(*at, 7);
}

// Wraps arguments in a complete call with the matching secret, so that a refusal can only come
// from the depth. The message object itself is the first level and args begins at the second.
class BridgeDepth : public ::testing::Test {
 protected:
  std::string secret = shell::new_bridge_secret();
  std::string message(const std::string& args) {
    return R"({"secret":")" + secret + R"(","cmd":"execute_ffmpeg","args":)" + args + "}";
  }
};

TEST_F(BridgeDepth, DeepMessagesAreRefusedBeforeTheyAreBuilt) {
  // The message object and args add two levels to nested(levels - 1), so 512 gives 513 in total,
  // the smallest depth that is refused. The other values lie far beyond it.
  for (std::size_t levels : {100000u, 1000000u, 512u}) {
    SCOPED_TRACE(levels);
    std::string why;
    EXPECT_FALSE(
        shell::read_call(message(R"({"requestData":)" + nested(levels - 1) + "}"), secret, why));
    EXPECT_EQ(why, "the message nests deeper than 512 levels");
  }
  // Brackets inside texts are not levels.
  std::string why;
  // The text opens with an escaped quote. Ending the string there would expose 2000 brackets; read
  // correctly, it holds that quote and the brackets, 2001 characters.
  auto text =
      shell::read_call(message(R"({"s":"\")" + std::string(2000, '[') + R"("})"), secret, why);
  ASSERT_TRUE(text) << why;
  EXPECT_EQ(text->args["s"].get<std::string>().size(), 2001u);
}

TEST_F(BridgeDepth, TheDeepestAllowedMessageReachesTheCommandTable) {
  // 512 levels with the message itself: its args hold 511.
  std::string why;
  auto c = shell::read_call(message(R"({"requestData":)" + nested(510) + "}"), secret, why);
  ASSERT_TRUE(c) << why;
  // The error is the command's own complaint about the type of requestData, which proves that the
  // message passed the reader and was dispatched.
  auto a = call(c->cmd, c->args);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, "Failed to parse request: invalid type: sequence, expected a string");
}

TEST(CommandTableDepth, DeepArgumentsAreAnsweredAndTheProcessLivesOn) {
  // The deeper one is far beyond a thread's stack for a recursive copy.
  for (std::size_t levels : {100000u, 1000000u}) {
    SCOPED_TRACE(levels);
    json args = json::object();
    // Built by the parser and given straight to the table, past the depth check of the bridge, so
    // the commands themselves have to cope with it.
    args["requestData"] = json::parse(nested(levels));
    auto job = call("execute_ffmpeg", args);
    EXPECT_FALSE(job.ok);
    EXPECT_EQ(job.error, "Failed to parse request: invalid type: sequence, expected a string");
    json records = json::object();
    // Moved, because copying the value would descend through every level. The outer array now
    // serves as the list of records, and its only element is an array of one item, hence the
    // "invalid length 1" below.
    records["records"] = std::move(args["requestData"]);
    auto logs = call("write_frontend_logs", records);
    EXPECT_FALSE(logs.ok);
    EXPECT_EQ(
        logs.error,
        "invalid args `records` for command `write_frontend_logs`: invalid length 1, expected a "
        "sequence of 2 strings");
  }
  // Still here and answering.
  EXPECT_TRUE(call("check_file_exists", {{"path", "/"}}).value.get<bool>());
}

// ---- NUL in paths ----

std::string with_nul(const std::string& a, const std::string& b) {
  // The NUL is added as a counted string of length one; as a plain "\0" literal it would be taken
  // for an empty C string and vanish.
  return a + std::string(1, '\0') + b;
}

// The caller passes the path as the error prints it, with the NUL spelled as a backslash and a
// zero.
std::string nul_reason(const std::string& shown) {
  return "invalid value: string \"" + shown + "\", expected a path without NUL characters";
}

TEST(NulPaths, EveryPathArgumentOfTheTableRefusesThem) {
  TempDir dir;
  // The file really exists, so a path cut off at its NUL would name something the commands could
  // open.
  write_file(dir.path() / "file", "x");
  const std::string file = (dir.path() / "file").string();
  const std::string d = dir.str();
  struct Case {
    const char* name;
    json args;
    const char* key;
    std::string shown;
  };
  const Case cases[] = {
      {"check_file_exists",
       {{"path", with_nul("/etc/passwd", "nothere")}},
       "path",
       "/etc/passwd\\0nothere"},
      {"read_directory", {{"path", with_nul(d, "/nothere")}}, "path", d + "\\0/nothere"},
      {"open_dir", {{"path", with_nul(d, "x")}}, "path", d + "\\0x"},
      {"grant_permission",
       {{"path", with_nul("ffmpeg/bin/ffmpeg", "")}},
       "path",
       "ffmpeg/bin/ffmpeg\\0"},
      {"unzip_file",
       {{"zipPath", with_nul(file, ".zip")}, {"destDir", d}},
       "zipPath",
       file + "\\0.zip"},
      {"unzip_file",
       {{"zipPath", file}, {"destDir", with_nul(d + "/made", "x")}},
       "destDir",
       d + "/made\\0x"},
      {"probe_video",
       {{"filePath", with_nul(file, ".mp4")}, {"fileName", "v"}},
       "filePath",
       file + "\\0.mp4"},
      {"download_file",
       {{"url", "https://127.0.0.1:9/x"}, {"path", with_nul(d + "/got", "")}},
       "path",
       d + "/got\\0"},
  };
  // The error must name the offending argument, not just the command; unzip_file therefore appears
  // twice, with the NUL in a different argument each time.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.key);
    auto a = call(c.name, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, std::string("invalid args `") + c.key + "` for command `" + c.name +
                           "`: " + nul_reason(c.shown));
  }
  // These are the names left if the destinations were cut at the NUL. Their absence shows that the
  // refusal came before anything was created.
  EXPECT_FALSE(fs::exists(dir.path() / "made"));
  EXPECT_FALSE(fs::exists(dir.path() / "got"));
}

TEST(NulPaths, UnzipTouchesNothing) {
  TempDir dir;
  // Needs python3 on the PATH to build a real archive, so that the refusal below cannot be blamed
  // on a bad zip file.
  auto made =
      testing::run({"python3", "-c",
                    "import sys, zipfile\n"
                    "with zipfile.ZipFile(sys.argv[1], 'w') as z: z.writestr('inner/a.txt', 'a')\n",
                    (dir.path() / "a.zip").string()});
  ASSERT_EQ(made.status, 0) << made.err;
  // Cut at the NUL, this destination would be the plain "out" folder, which is why the test looks
  // for exactly that one.
  auto a = call("unzip_file", {{"zipPath", (dir.path() / "a.zip").string()},
                               {"destDir", with_nul((dir.path() / "out").string(), "/elsewhere")}});
  EXPECT_FALSE(a.ok);
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
  // The same archive unpacks when the destination is plain.
  auto ok = call("unzip_file", {{"zipPath", (dir.path() / "a.zip").string()},
                                {"destDir", (dir.path() / "out").string()}});
  // Shows that the archive was good and that the NUL alone made the first call fail.
  EXPECT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(read_file(dir.path() / "out" / "inner" / "a.txt"), "a");
}

TEST(NulPaths, TheJobRequestRefusesThemInEveryPath) {
  const json base = json::parse(R"({
    "video": {"path": "/v.mp4", "streams": [], "format": {"duration": 1},
              "subtitleInfo": {"path": "/s.srt"}},
    "outputPath": "/out.mp4",
    "options": {"videoConcatOptions": {"concatVideoPath": "/c.mp4"},
                "audioOptions": {"musicFile": "/m.mp3"},
                "watermarkOptions": {"watermarkFile": "/w.png"}}})");
  // Each pointer names one path in the request, at whatever depth it sits.
  const std::vector<json::json_pointer> paths = {
      json::json_pointer("/video/path"),
      json::json_pointer("/video/subtitleInfo/path"),
      json::json_pointer("/outputPath"),
      json::json_pointer("/options/videoConcatOptions/concatVideoPath"),
      json::json_pointer("/options/audioOptions/musicFile"),
      json::json_pointer("/options/watermarkOptions/watermarkFile"),
  };
  for (const auto& p : paths) {
    SCOPED_TRACE(p.to_string());
    // A fresh copy per round, so that a single path carries the NUL and the error can come from no
    // other.
    json request = base;
    request[p] = with_nul("/a", "b");
    auto a = call("execute_ffmpeg", {{"requestData", request}});
    EXPECT_FALSE(a.ok);
    // These paths lie inside requestData, so the error speaks of parsing the request and does not
    // name the argument.
    EXPECT_EQ(a.error, "Failed to parse request: " + nul_reason("/a\\0b"));
  }
}

TEST(NulPaths, PluginPathArguments) {
  const json args = {
      {"path", with_nul("/etc/passwd", "x")}, {"plain", "/etc/passwd"}, {"none", nullptr}};
  // The unary plus turns each lambda into a plain function pointer. Both then have the same type,
  // which the list in this loop requires.
  for (auto read : {+[](const json& a) { return shell::plugin_args::path(a, "path"); },
                    +[](const json& a) { return *shell::plugin_args::optional_path(a, "path"); }}) {
    try {
      read(args);
      ADD_FAILURE() << "a path with a NUL was accepted";
    } catch (const std::runtime_error& e) {
      // Unlike the command table, these readers know no command name, so the text gives only the
      // argument.
      EXPECT_EQ(std::string(e.what()), "invalid args `path`: " + nul_reason("/etc/passwd\\0x"));
    }
  }
  EXPECT_EQ(shell::plugin_args::path(args, "plain"), "/etc/passwd");
  // An explicit null and an absent key mean the same to the optional reader.
  EXPECT_EQ(shell::plugin_args::optional_path(args, "none"), std::nullopt);
  EXPECT_EQ(shell::plugin_args::optional_path(args, "absent"), std::nullopt);
  // Plain texts keep what they hold.
  EXPECT_EQ(shell::plugin_args::string(args, "path"), with_nul("/etc/passwd", "x"));
}

// ---- argument order ----

TEST(ArgumentOrder, TheFirstMissingArgumentInTableOrderIsNamed) {
  struct Case {
    const char* name;
    json args;
    const char* key;
  };
  // Where several arguments are missing, the expected key is the one the table lists first,
  // whatever the caller did send. With subject, language and attachLog given, both message and
  // contactEmail are missing, and message is named.
  const Case cases[] = {
      {"probe_video", json::object(), "filePath"},
      {"probe_video", {{"fileName", "v"}}, "filePath"},
      {"probe_video", {{"filePath", "/v.mp4"}}, "fileName"},
      {"download_file", json::object(), "url"},
      {"download_file", {{"path", "/x"}}, "url"},
      {"unzip_file", json::object(), "zipPath"},
      {"unzip_file", {{"destDir", "/x"}}, "zipPath"},
      {"support_reply", json::object(), "ticketId"},
      {"support_reply", {{"message", "m"}}, "ticketId"},
      {"support_create_ticket", json::object(), "subject"},
      {"support_create_ticket",
       {{"subject", "s"}, {"language", "en"}, {"attachLog", true}},
       "message"},
      {"support_create_ticket",
       {{"subject", "s"}, {"message", "m"}, {"language", "en"}, {"attachLog", true}},
       "contactEmail"},
      {"support_create_ticket",
       {{"subject", "s"}, {"message", "m"}, {"contactEmail", "e"}},
       "language"},
      {"execute_ffmpeg", {{"jobId", 5}}, "requestData"},
  };
  // The error holds the key twice, once as the bad argument and once in the reason, and both have
  // to agree.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
    auto a = call(c.name, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, std::string("invalid args `") + c.key + "` for command `" + c.name +
                           "`: command " + c.name + " missing required key " + c.key);
  }
}

// ---- through the headless tool ----

class InvokeInput : public ::testing::Test {
 protected:
  TempDir home;
  fs::path log() const {
    return home.path() / "com.kestrune.app" / "logs" / "kestrune-invoke_rCURRENT.log";
  }
  // The arguments go through standard input: deep texts are longer than one argument may be.
  testing::RunResult invoke(const std::string& command, const std::string& args) {
    // The file lies beside the work directory in the temporary home and is overwritten by each
    // call.
    fs::path file = home.path() / "args.json";
    write_file(file, args);
    // With sh -c the words after the script become $0, $1 and $2: the tool, the command and the
    // file. Passing them this way keeps the shell from parsing their contents. The lone dash makes
    // the tool read its arguments from standard input, and exec hands its exit status straight to
    // the caller.
    return testing::run(
        {"sh", "-c", "exec \"$0\" \"$1\" - < \"$2\"", KESTRUNE_INVOKE, command, file.string()},
        {{"XDG_DATA_HOME", home.str()}});
  }
};

TEST_F(InvokeInput, DeepArgumentsAnswerAnError) {
  for (std::size_t levels : {100000u, 1000000u}) {
    SCOPED_TRACE(levels);
    // The surrounding object is one level, so nested(levels - 1) makes the total exactly levels.
    auto r = invoke("execute_ffmpeg", R"({"requestData":)" + nested(levels - 1) + "}");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"err\":\"the arguments nest deeper than 512 levels\"}\n");
  }
  // 511 arrays and the object make 512, the deepest text accepted. The error now comes from the
  // command, not from the depth check.
  auto fine = invoke("execute_ffmpeg", R"({"requestData":)" + nested(511) + "}");
  EXPECT_EQ(fine.status, 0) << fine.err;
  EXPECT_EQ(fine.out,
            "{\"err\":\"Failed to parse request: invalid type: sequence, expected a string\"}\n");
}

TEST_F(InvokeInput, PathsCannotForgeLogLines) {
  // Has the shape of a genuine log line, so a raw line break before it would make it look like an
  // entry of its own.
  const std::string forged = "[01-01 00:00:00.000000] ERROR [main.cpp:1] forged";
  // Relative, so no handler is started for it.
  auto r = invoke("open_dir", json({{"path", "x\n" + forged + "\r\x1b[2K"}}).dump());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"ok\":null}\n");
  // The literal is split after \x1b because the e of "end" is a hex digit and would be read as
  // part of the escape.
  json record = {{"level", "warn"}, {"message", "page\r\n" + forged + "\x1b" + "end"}};
  auto page = invoke("write_frontend_logs", json({{"records", json::array({record})}}).dump());
  ASSERT_EQ(page.status, 0) << page.err;
  std::string text = read_file(log());
  auto at = text.find(" open_dir: ");
  ASSERT_NE(at, std::string::npos) << text;
  // Cuts out the whole line around the match. If it is the first line, rfind returns npos and
  // adding 1 wraps to 0, the start of the text.
  std::string line = text.substr(text.rfind('\n', at) + 1);
  line = line.substr(0, line.find('\n'));
  EXPECT_THAT(line, ::testing::HasSubstr("] INFO [main.cpp:"));
  // The line break, the carriage return and the escape character each appear as visible text, so
  // the whole path stays on one log line.
  EXPECT_THAT(line, ::testing::EndsWith(" open_dir: x\\n" + forged + "\\r\\u{1b}[2K"));
  // The page's own line breaks keep their form; other control characters are escaped too.
  EXPECT_THAT(text, ::testing::HasSubstr("] WARN [frontend:0] page\\n" + forged + "\\u{1b}end\n"));
  // Checks what follows each line break; the bound on nl skips the final one, which has nothing
  // after it. The forged text may appear within a line, but not at its start.
  for (std::size_t nl = text.find('\n'); nl != std::string::npos && nl + 1 < text.size();
       nl = text.find('\n', nl + 1))
    EXPECT_NE(text.compare(nl + 1, forged.size(), forged), 0) << "a forged line in:\n" << text;
  // The loop only looks behind line breaks, so the very first line needs its own check.
  EXPECT_NE(text.compare(0, forged.size(), forged), 0);
}

}  // namespace
}  // namespace kestrune
