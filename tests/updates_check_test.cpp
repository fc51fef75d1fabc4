/*
 * Drives the update code from both sides: pure readers for the package reply, release notes,
 * dates, versions and signatures, and the commands that ask a local service and install what it
 * offers. The AppUpdate fixture makes a key pair, a fake installed program and a configuration,
 * and `release` publishes a signed package for the commands to find. That configuration is shared
 * by the whole process, so a test sets it before calling a command and the fixture clears it
 * afterwards. The last test starts a real program in a child process.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <regex>

#include <gtest/gtest.h>

#include "ffmpeg_runner.hpp"
#include "runner_support.hpp"
#include "support/api_test_support.hpp"
#include "support/service_process.hpp"
#include "support/test_support.hpp"
#include "updates.hpp"

namespace kestrune::updates {
namespace {
using nlohmann::json;
using testing::ScriptedServer;
namespace fs = std::filesystem;

// Turns an exception into its text so that it can be compared in a table. An empty result means
// that nothing was thrown.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// ---- the package check ----

TEST(CheckLibsReply, ReadsStrictlyAndKeepsOnlyTheKnownKeys) {
  // Carries a `size` that the answer must leave out, just like the `message` and `extra` keys
  // around it.
  const std::string libs =
      R"("libs": [{"name": "ffmpeg", "version": "5.1", "downloadUrl": "https://x/f.zip", "size": 9}])";
  // The whole shape is read before the code is judged: 40000 with complete data is an invalid
  // code, while 40000 with null data is a parse failure. The code must be a 32-bit integer.
  // 4294987296 is 2^32 + 20000, which would pass for 20000 if it were cut to 32 bits.
  struct Case {
    const char* name;
    std::string body;
    std::string answer_or_error;  // the answer as compact JSON, or the start of the error
  } cases[] = {
      {"complete, extra keys dropped",
       R"({"message": "ok", "code": 20000, "data": {"extra": 1, "platform": "linux-x64", )" + libs +
           "}}",
       R"({"code":20000,"data":{"platform":"linux-x64","libs":[{"name":"ffmpeg","version":"5.1","downloadUrl":"https://x/f.zip"}]}})"},
      {"another code with complete data",
       R"({"code": 40000, "data": {"platform": "p", "libs": []}})", "Invalid response code: 40000"},
      {"another code with data null", R"({"code": 40000, "message": "bad", "data": null})",
       "Failed to parse response: "},
      {"code as a string", R"({"code": "20000", "data": {"platform": "p", "libs": []}})",
       "Failed to parse response: "},
      {"code beyond 32 bits", R"({"code": 4294987296, "data": {"platform": "p", "libs": []}})",
       "Failed to parse response: "},
      {"code as a fraction", R"({"code": 20000.5, "data": {"platform": "p", "libs": []}})",
       "Failed to parse response: "},
      {"a lib without downloadUrl",
       R"({"code": 20000, "data": {"platform": "p", "libs": [{"name": "a", "version": "1"}]}})",
       "Failed to parse response: "},
      {"platform missing", R"({"code": 20000, "data": {"libs": []}})",
       "Failed to parse response: "},
      {"an HTML page", "<html><body>Bad gateway</body></html>", "Failed to parse response: "},
      {"empty body", "", "Failed to parse response: "},
  };
  // The answer and the error text share one variable, and a leading brace in the expectation tells
  // which is meant. An answer must match in full, an error by its start, because the rest is the
  // parser's own wording.
  for (const auto& c : cases) {
    std::string got;
    try {
      got = read_check_libs_reply(c.body).dump();
    } catch (const std::exception& e) {
      got = e.what();
    }
    if (c.answer_or_error.starts_with("{"))
      EXPECT_EQ(got, c.answer_or_error) << c.name;
    else
      EXPECT_TRUE(got.starts_with(c.answer_or_error)) << c.name << ": " << got;
  }
}

TEST(CheckLibsUpdate, AsksTheServiceForThisPlatformsPackages) {
  testing::ServiceProcess svc;
  testing::write_file(
      svc.files_dir() / "libs.json",
      R"({"linux-x64": [{"name": "ffmpeg", "version": "5.1.6", "file": "ffmpeg-linux-x64.zip"}]})");
  // The slashes at the end of the address must not spoil the request path built from it.
  testing::ScopedEnv server("SERVER_URL", (svc.url() + "///").c_str());
  testing::EventLog events;
  auto r = testing::call("check_libs_update", json::object(), events.context());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.dump(),
            R"({"code":20000,"data":{"platform":"linux-x64","libs":[{"name":"ffmpeg",)"
            R"("version":"5.1.6","downloadUrl":")" +
                svc.url() + R"(/files/ffmpeg-linux-x64.zip"}]}})");
  // The command answers through its return value alone and sends no events.
  EXPECT_TRUE(events.all().empty());
}

TEST(CheckLibsUpdate, SendsItsOwnHeadersAndReportsFailures) {
  // The handler holds a reference to this variable, so assigning it before a call decides what
  // that call receives.
  std::string reply;
  ScriptedServer server([&reply](const testing::SeenRequest&) { return reply; });
  testing::ScopedEnv app("APP_NAME", "Kestrune Test");
  // An error status decides before the body is looked at: a 502 with a cut-off body reports the
  // status, a 200 with one reports a parse failure. The phrase in the message comes from the code
  // and not from the server's status line, which is why 599 is shown as unknown despite the phrase
  // it was sent with.
  struct Case {
    const char* name;
    std::string reply;
    std::string error;
  } cases[] = {
      {"unavailable", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n",
       "Server returned error: 503 Service Unavailable"},
      {"status 500 with JSON",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 14\r\n\r\n{\"code\":50000}",
       "Server returned error: 500 Internal Server Error"},
      {"HTML page",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 13\r\n\r\n<html></html>",
       "Failed to parse response: "},
      // The reply arrived; its body did not.
      {"cut off",
       "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"code\":", "Failed to parse response: "},
      {"cut off after an error status",
       "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 50\r\n\r\n<html>",
       "Server returned error: 502 Bad Gateway"},
      {"a code without a standard phrase",
       "HTTP/1.1 599 Network Connect Timeout Error\r\nContent-Length: 0\r\n\r\n",
       "Server returned error: 599 <unknown status code>"},
      {"a registered code", "HTTP/1.1 507 Insufficient Storage\r\nContent-Length: 0\r\n\r\n",
       "Server returned error: 507 Insufficient Storage"},
  };
  {
    testing::ScopedEnv url("SERVER_URL", server.url().c_str());
    for (const auto& c : cases) {
      reply = c.reply;
      auto r = testing::call("check_libs_update", json::object());
      ASSERT_FALSE(r.ok) << c.name;
      EXPECT_TRUE(r.error.starts_with(c.error)) << c.name << ": " << r.error;
    }
  }
  // The request of the last case above; the cases differ in their replies, so any of them would
  // do.
  const std::string request = server.last_request().head;
  // The thirteen digits are the length a present-day time in milliseconds has.
  EXPECT_TRUE(std::regex_search(
      request, std::regex("^GET /front-api/check_libs_v2\\?beta=0&time=[0-9]{13} HTTP/1.1\r\n")))
      << request;
  for (std::string header : {"User-Agent: linux-x64\r\n", "X-App-Id: Kestrune Test\r\n",
                             "X-Current-Version: " KESTRUNE_VERSION "\r\n", "X-Client-Id: "})
    EXPECT_NE(request.find(header), std::string::npos) << header << " in " << request;
  EXPECT_EQ(request.find("x-machine-session"), std::string::npos);

  // An empty application id is still sent, as an empty header.
  {
    testing::ScopedEnv url("SERVER_URL", server.url().c_str());
    testing::ScopedEnv empty_app("APP_NAME", "");
    reply = cases[0].reply;
    testing::call("check_libs_update", json::object());
    const std::string sent = server.last_request().head;
    // The space after the colon is optional, since clients differ in how they write an empty
    // header.
    EXPECT_TRUE(std::regex_search(sent, std::regex("\r\nX-App-Id: ?\r\n"))) << sent;
  }

  // No host at all, and a header value that would add lines of its own.
  testing::ScopedEnv empty("SERVER_URL", "");
  EXPECT_TRUE(testing::call("check_libs_update", json::object())
                  .error.starts_with("Failed to fetch update info: "));
  testing::ScopedEnv url("SERVER_URL", server.url().c_str());
  testing::ScopedEnv injected("APP_NAME", "Kestrune\r\nX-Evil: 1");
  // Had the request been sent, this 503 would give "Server returned error". The fetch error
  // therefore shows that the bad header stopped it first.
  reply = cases[0].reply;
  EXPECT_TRUE(testing::call("check_libs_update", json::object())
                  .error.starts_with("Failed to fetch update info: "));
}

// ---- release notes, dates, versions ----

TEST(UpdateBodyMetadata, SplitsTheBlockOffTheNotes) {
  using Result = std::pair<std::optional<std::string>, bool>;
  // The outer spaces and the line end would vanish if notes without a block were trimmed.
  const std::string plain = "  Fixes\n- one\n";
  // The text before the first "\n---\n" is taken off only if it reads as metadata; the rest is
  // then trimmed, and becomes none when nothing is left. If it does not read, the notes come back
  // whole, untrimmed and not forced. An object may leave out force_update, which then counts as
  // false, but may not repeat it or give it another type. An array is read by position: [true]
  // forces, [] does not, and two elements are refused.
  struct Case {
    const char* name;
    std::optional<std::string> notes;
    // The notes to show, then whether the update is forced.
    Result want;
  } cases[] = {
      {"no notes", std::nullopt, {std::nullopt, false}},
      {"block, separator, padded text",
       "{\"force_update\": true}\n---\n  Fixes  ",
       {"Fixes", true}},
      {"no separator: untouched", plain, {plain, false}},
      {"heading before the separator", "Release 2\n---\nFixes", {"Release 2\n---\nFixes", false}},
      {"two separators: the first splits", "{}\n---\na\n---\nb", {"a\n---\nb", false}},
      {"CRLF separator does not split",
       "{\"force_update\": true}\r\n---\r\nFixes",
       {"{\"force_update\": true}\r\n---\r\nFixes", false}},
      {"nothing after the separator", "{\"force_update\": true}\n---\n  ", {std::nullopt, true}},
      {"force_update null",
       "{\"force_update\": null}\n---\nFixes",
       {"{\"force_update\": null}\n---\nFixes", false}},
      {"force_update a text",
       "{\"force_update\": \"yes\"}\n---\nx",
       {"{\"force_update\": \"yes\"}\n---\nx", false}},
      {"force_update twice",
       "{\"force_update\": true, \"force_update\": false}\n---\nx",
       {"{\"force_update\": true, \"force_update\": false}\n---\nx", false}},
      {"other keys ignored", "{\"min\": \"1.0\", \"force_update\": false}\n---\nx", {"x", false}},
      {"one-element array", "[true]\n---\nx", {"x", true}},
      {"empty array", "[]\n---\nx", {"x", false}},
      {"two-element array", "[true, false]\n---\nx", {"[true, false]\n---\nx", false}},
      {"a number", "5\n---\nx", {"5\n---\nx", false}},
      {"text after the value", "{} {}\n---\nx", {"{} {}\n---\nx", false}},
      {"Unicode spaces trimmed",
       "\u3000{\"force_update\": true}\u00a0\n---\n\u2003x\u3000",
       {"x", true}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_update_body_metadata(c.notes), c.want) << c.name;
}

TEST(ReleaseDate, WrittenWithItsOffset) {
  // The hour loses its leading zero, the offset gains seconds, and the fraction drops trailing
  // zeros but keeps at least one digit: .250 becomes .25, no fraction becomes .0. Digits after the
  // ninth are cut off. A small t or a space may stand before the time. A day the calendar lacks,
  // hour 24 and a missing offset are refused.
  struct Case {
    const char* feed;
    const char* shown;  // empty: refused
  } cases[] = {
      {"2025-03-01T08:05:00Z", "2025-03-01 8:05:00.0 +00:00:00"},
      {"2025-03-01T18:05:09.250+02:00", "2025-03-01 18:05:09.25 +02:00:00"},
      {"2024-02-29t00:00:00.123456789123-05:30", "2024-02-29 0:00:00.123456789 -05:30:00"},
      {"2025-03-01 08:05:00-00:00", "2025-03-01 8:05:00.0 +00:00:00"},
      {"2025-02-29T08:05:00Z", ""},
      {"2025-03-01T24:00:00Z", ""},
      {"2025-03-01T08:05:00", ""},
      {"2025-03-01", ""},
      {"yesterday", ""},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      // A refusal throws and leaves `got` empty, which is how the table writes it.
      got = format_release_date(c.feed);
    } catch (const std::exception&) {
    }
    EXPECT_EQ(got, c.shown) << c.feed;
  }
}

TEST(Versions, CompareAsSemanticVersions) {
  // Number parts compare as numbers, so 0.10.0 is above 0.9.9 and alpha.2 below alpha.10. A
  // pre-release ranks below its release, a numeric identifier below a word, and a longer list
  // above its own beginning. A leading v and the build part do not count.
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"0.1.0", "0.2.0", -1},
      {"0.10.0", "0.9.9", 1},
      {"v1.2.3", "1.2.3", 0},
      {"1.2.3+build.5", "1.2.3", 0},
      {"1.0.0-beta", "1.0.0", -1},
      {"1.0.0-alpha.2", "1.0.0-alpha.10", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-1", "1.0.0-alpha", -1},
      {"2.0.0", "10.0.0", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // The swapped call must give the opposite sign, so an order that holds in one direction alone
    // is caught.
    EXPECT_EQ(compare_versions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
  // A version needs exactly three numbers, and a dash must be followed by something. Anything else
  // throws instead of being ranked.
  for (const char* bad : {"1.2", "1.2.3.4", "one.two.three", "1.2.3-", "", "1..3"})
    EXPECT_FALSE(error_of([&] { compare_versions(bad, "1.0.0"); }).empty()) << bad;
}

// ---- signatures and the updater ----

// A minisign key pair made by the minisign tool itself, in a folder of the test.
struct KeyPair {
  // -W makes a key without a password, so neither this call nor a later signing waits for input. A
  // failure throws, because a constructor has no result to report it with.
  explicit KeyPair(const fs::path& dir) : pub(dir / "test.pub"), secret(dir / "test.key") {
    auto r =
        testing::run({"minisign", "-G", "-W", "-f", "-p", pub.string(), "-s", secret.string()});
    if (r.status != 0) throw std::runtime_error("minisign -G failed: " + r.err);
    key_line = testing::read_file(pub);
    // The .pub file has a comment line first and the key on the second. The first line and the
    // trailing line end are cut off, which leaves the bare key.
    key_line = key_line.substr(key_line.find('\n') + 1);
    key_line.erase(key_line.find_last_not_of("\r\n") + 1);
  }
  // The .minisig text for `file`; `legacy` signs the file itself rather than its hash.
  std::string sign(const fs::path& file, bool legacy = false,
                   const std::string& comment = "kestrune test") const {
    std::vector<std::string> argv = {"minisign", "-S",          "-s", secret.string(),
                                     "-m",       file.string(), "-t", comment};
    if (legacy) argv.push_back("-l");
    auto r = testing::run(argv);
    if (r.status != 0) throw std::runtime_error("minisign -S failed: " + r.err);
    return testing::read_file(file.string() + ".minisig");
  }
  // The whole .pub file in base64: the form the build setting holds.
  std::string file_base64() const {
    // -w0 keeps the base64 on one line; by default the tool would break it up.
    auto r = testing::run({"base64", "-w0", pub.string()});
    return r.out;
  }
  // Both paths are set before the constructor's body runs, which passes them to the tool.
  fs::path pub, secret;
  std::string key_line;
};

TEST(Minisign, VerifiesPackagesSignedByTheTool) {
  testing::TempDir dir;
  KeyPair key(dir.path());
  // The second pair needs its own folder: the file names are fixed and -f overwrites, so in the
  // same folder it would replace the first.
  fs::create_directories(dir.path() / "o");
  KeyPair stranger(dir.path() / "o");
  const fs::path file = dir.path() / "package";
  testing::write_file(file, "the new program");
  const std::string prehashed = key.sign(file);
  const std::string legacy = key.sign(file, true);
  const std::string foreign = stranger.sign(file);
  key.sign(file);  // leave the .minisig of `key`

  PublicKey k = parse_public_key(key.file_base64());
  // The key is accepted in two forms, the whole .pub file in base64 and the bare key line, and
  // both must give the same id and key.
  PublicKey from_line = parse_public_key(key.key_line);
  EXPECT_EQ(from_line.id, k.id);
  EXPECT_EQ(from_line.key, k.key);
  EXPECT_FALSE(error_of([] { parse_public_key("not a key"); }).empty());

  std::string comment_changed = prehashed;
  // The trusted comment has a signature of its own, so changing its wording leaves the file's
  // signature valid and must still be refused. Both texts are 13 characters long.
  comment_changed.replace(comment_changed.find("kestrune test"), 13, "kestrune TEST");
  struct Case {
    const char* name;
    std::string signature;
    std::string content;
    std::string error;
  } cases[] = {
      {"prehashed", prehashed, "the new program", ""},
      {"legacy", legacy, "the new program", ""},
      {"the tool's text in base64",
       testing::run({"base64", "-w0", (file.string() + ".minisig")}).out, "the new program", ""},
      {"a changed file", prehashed, "the new programme", "the package's signature does not match"},
      {"another key", foreign, "the new program", "the package was signed with another key"},
      {"a changed trusted comment", comment_changed, "the new program",
       "the signature's trusted comment does not match"},
      {"no signature", "", "the new program", "the signature is not a minisign signature"},
  };
  for (const auto& c : cases) {
    // The file is rewritten for each case after all the signatures were made, so a changed content
    // meets a signature of the old one.
    testing::write_file(file, c.content);
    EXPECT_EQ(error_of([&] { verify_signature(k, c.signature, file); }), c.error) << c.name;
  }
}

class AppUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    key = std::make_unique<KeyPair>(dir.path());
    program = dir.path() / "bin" / "kestrune";
    testing::write_file(program, "old program");
    ::chmod(program.c_str(), 0750);
    config.feed_url = svc.url() + "/front-api/check_update?app=kestrune";
    config.public_key = key->file_base64();
    config.current_version = "0.1.0";
    config.target = "linux-x64";
    config.executable = program;
    // A real relaunch would replace the test process, so this hook just records which file would
    // have been started.
    config.relaunch = [this](const fs::path& p) { relaunched.push_back(p); };
    // Tests that change the configuration afterwards have to set it again before they call a
    // command.
    set_updater_config(config);
  }
  // The hook holds a pointer to this fixture, so it must not stay configured once the fixture is
  // gone.
  void TearDown() override { set_updater_config(std::nullopt); }

  // Offers `version` with `notes`, signed with the test key as that version (or with the
  // trusted comment `signed_as`, when given).
  void release(const std::string& version, const json& notes,
               const std::string& content = "new program", const std::string& signed_as = "") {
    // The package is written first, then signed, and the feed entry that names it comes last, so
    // content and signature match unless a test changes the file later.
    const fs::path package = svc.files_dir() / ("kestrune-" + version);
    testing::write_file(package, content);
    key->sign(package, false,
              signed_as.empty() ? "version:" + version + " file:" + package.filename().string()
                                : signed_as);
    json r = {{"version", version},
              {"pub_date", "2025-03-01T08:05:00Z"},
              {"platforms", {{"linux-x64", {{"file", package.filename().string()}}}}}};
    // Null leaves the key out of the feed altogether instead of sending a null.
    if (!notes.is_null()) r["notes"] = notes;
    testing::write_file(svc.files_dir() / "releases.json", json({{"kestrune", r}}).dump());
  }
  // Lists what is in the program's folder. The downloads are made there, so a lone "kestrune"
  // means that none was left behind.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(program.parent_path()))
      names.push_back(e.path().filename().string());
    return names;
  }

  testing::TempDir dir;
  testing::ServiceProcess svc;
  std::unique_ptr<KeyPair> key;
  fs::path program;
  UpdaterConfig config;
  std::vector<fs::path> relaunched;
};

TEST_F(AppUpdate, NothingNewerMeansNoUpdate) {
  // The answer keeps all five keys when there is nothing to offer, with null for what is unknown.
  const std::string none =
      R"({"should_update":false,"version":null,"date":null,"body":null,"force_update":false})";
  auto r = testing::call("check_app_update", json::object());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.dump(), none);
  // Without a newer release the install command reports an error, while the check above succeeds.
  EXPECT_EQ(testing::call("install_and_relaunch_update", json::object()).error,
            "No update available");

  release("0.1.0", "same version");
  EXPECT_EQ(testing::call("check_app_update", json::object()).value.dump(), none);
  // 0.1.0-rc.1 is a pre-release of the installed 0.1.0 and so ranks below it.
  release("0.1.0-rc.1", "older");
  EXPECT_EQ(testing::call("check_app_update", json::object()).value.dump(), none);
  EXPECT_EQ(testing::read_file(program), "old program");
}

TEST_F(AppUpdate, ANewerReleaseIsOfferedWithItsNotes) {
  release("0.2.0", "{\"force_update\": true}\n---\n  Faster exports  ");
  auto r = testing::call("check_app_update", json::object());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.dump(),
            R"({"should_update":true,"version":"0.2.0","date":"2025-03-01 8:05:00.0 +00:00:00",)"
            R"("body":"Faster exports","force_update":true})");
  // Without notes the body is null, not an empty text.
  release("0.2.0", nullptr);
  EXPECT_EQ(testing::call("check_app_update", json::object()).value["body"], nullptr);
}

TEST_F(AppUpdate, InstallReplacesTheProgramAndRelaunchesIt) {
  // The bytes at the end show that the package arrives as it is, not treated as text.
  release("0.2.0", "notes", "new program\x7f\x45\x4c\x46");
  testing::EventLog events;
  auto r = testing::call("install_and_relaunch_update", json::object(), events.context());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(testing::read_file(program), "new program\x7f\x45\x4c\x46");
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);  // the old program's permissions
  // Exactly one relaunch, of the installed path and not of the download.
  EXPECT_EQ(relaunched, std::vector<fs::path>{program});
  EXPECT_EQ(leftovers(), std::vector<std::string>{"kestrune"});
  EXPECT_TRUE(events.all().empty());
}

// The download goes to a file made new beside the program: a link planted at that name
// (the name holds this process's id) receives nothing, and the program becomes a file.
TEST_F(AppUpdate, ALinkAtTheDownloadNameIsNotWrittenThrough) {
  release("0.2.0", "notes", "new program");
  const fs::path victim = dir.path() / "victim";
  testing::write_file(victim, "victim");
  // The name must be the very one the updater picks for its download, or the link would not be in
  // its way and the test would show nothing.
  fs::create_symlink(victim,
                     program.parent_path() / (".kestrune.update-" + std::to_string(::getpid())));
  auto r = testing::call("install_and_relaunch_update", json::object());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(testing::read_file(victim), "victim");
  // symlink_status looks at the entry itself; a status that follows links would call a link to a
  // file a regular file too.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(program)));
  EXPECT_EQ(testing::read_file(program), "new program");
  EXPECT_EQ(leftovers(), std::vector<std::string>{"kestrune"});
}

TEST_F(AppUpdate, RunningJobsEndAndTheirOutputsGoBeforeTheRelaunch) {
  testing::WorkDir work;
  // The job needs the real encoder, since the test watches its process and its output file.
  work.link_real("ffmpeg");
  fs::path shortc = work.scratch("short.mp4"), clip = work.scratch("long.mp4"),
           out = work.scratch("out.mp4");
  // Two seconds at 25 frames are 50 frames, and -g 50 makes them one group that starts with a key
  // frame, so the clip can be repeated by copying.
  testing::make_clip(shortc, {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=2", "-c:v",
                              "libx264", "-preset", "ultrafast", "-g", "50"});
  // 299 repeats after the first pass make 300 x 2 = 600 seconds, the duration given in the
  // request. The copy costs little, while encoding it lasts long enough to be interrupted.
  testing::make_clip(clip, {"-stream_loop", "299", "-i", shortc.string(), "-c", "copy"});
  const json request = {
      {"video",
       {{"path", clip.string()},
        {"streams", {{{"codec_type", "video"}, {"coded_width", 64}, {"coded_height", 48}}}},
        {"format", {{"duration", 600}}}}},
      {"isPreview", false},
      {"outputPath", out.string()},
      {"options", json::object()}};
  // The answer arrives through a callback after dispatch has returned, so a promise keeps it until
  // the test asks.
  std::promise<commands::Answer> done;
  auto answered = done.get_future();
  commands::dispatch(std::make_shared<commands::Context>(), "execute_ffmpeg",
                     {{"requestData", request}},
                     [&done](commands::Answer a) { done.set_value(std::move(a)); });
  // Waits up to a minute for the output to have content, so that there is a running encoder and a
  // partial file to clear away. The error code covers the time before the file exists.
  ASSERT_TRUE(testing::eventually(
      [&out] {
        std::error_code ec;
        auto n = fs::file_size(out, ec);
        return !ec && n > 0;
      },
      std::chrono::seconds(60)));

  // What the new program would find when it starts.
  bool output_there = true;
  // Both values start as the opposite of what is expected, so a hook that is not called fails the
  // test.
  std::size_t encoders = 99;
  UpdaterConfig c = config;
  // Looks at the file and the processes within the hook, because the order matters: a cleanup that
  // came after the relaunch would be too late for the new program.
  c.relaunch = [&](const fs::path& p) {
    relaunched.push_back(p);
    output_there = fs::exists(out);
    encoders = testing::children_named("ffmpeg").size();
  };
  set_updater_config(c);
  release("0.2.0", "notes");
  auto r = testing::call("install_and_relaunch_update", json::object());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(relaunched, std::vector<fs::path>{program});
  EXPECT_FALSE(output_there);
  EXPECT_EQ(encoders, 0u);
  // Waits for the job's own answer. A job ended by the update reports success with `stopped` set,
  // not an error.
  auto a = answered.get();
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value["stopped"], true);
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(AppUpdate, AnUnverifiedPackageIsNeverInstalled) {
  release("0.2.0", "notes");
  // The package changes after it was signed.
  testing::write_file(svc.files_dir() / "kestrune-0.2.0", "tampered program");
  // The .minisig still belongs to the content before the change, so the download succeeds and the
  // check of the signature fails.
  auto r = testing::call("install_and_relaunch_update", json::object());
  EXPECT_EQ(r.error, "Failed to install update: the package's signature does not match");

  // Signed, but by a key other than the configured one.
  testing::TempDir other_dir;
  KeyPair other(other_dir.path());
  UpdaterConfig c = config;
  // The configuration now expects the other key while `release` goes on signing with the fixture's
  // own.
  c.public_key = other.key_line;
  set_updater_config(c);
  // Writes and signs the package anew, which undoes the change above and leaves the key as the one
  // thing wrong.
  release("0.2.0", "notes");
  r = testing::call("install_and_relaunch_update", json::object());
  EXPECT_EQ(r.error, "Failed to install update: the package was signed with another key");

  // Covers both attempts: the old program is intact, nothing was relaunched and no download
  // remains.
  EXPECT_EQ(testing::read_file(program), "old program");
  EXPECT_TRUE(relaunched.empty());
  EXPECT_EQ(leftovers(), std::vector<std::string>{"kestrune"});
}

// The feed is not signed: the version an installed package has is the one its signature
// names. An old, correctly signed package offered under a newer number is refused.
TEST_F(AppUpdate, AnOlderPackageUnderANewerNumberIsRefused) {
  // Lies between the two numbers in play: the offered 9.9.9 counts as newer, the replayed 1.0.0 as
  // older.
  config.current_version = "1.5.0";
  set_updater_config(config);
  // The trusted comment must name exactly one version, and it must be the one offered. With two,
  // even a matching first one is refused. The file name in the comment is not compared: the last
  // case names another file than the feed and is installed.
  struct Case {
    const char* name;
    std::string signed_as;
    std::string error;  // empty: installed
  } cases[] = {
      {"a replayed 1.0.0", "version:1.0.0 file:kestrune-linux-x64",
       "Failed to install update: the package is signed as version 1.0.0, not 9.9.9"},
      {"no version in the signature", "kestrune test",
       "Failed to install update: the signature names no version"},
      {"two versions in the signature", "version:9.9.9 version:1.0.0",
       "Failed to install update: the signature names no version"},
      {"signed as what the feed says", "version:9.9.9 file:kestrune-linux-x64", ""},
  };
  for (const auto& c : cases) {
    testing::write_file(program, "old program");
    relaunched.clear();
    // The content holds the case's name, so the check after an install shows that this package was
    // written and not an earlier one.
    release("9.9.9", "notes", "the package of " + std::string(c.name), c.signed_as);
    auto r = testing::call("install_and_relaunch_update", json::object());
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
      EXPECT_EQ(testing::read_file(program), "the package of " + std::string(c.name));
      continue;
    }
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(testing::read_file(program), "old program") << c.name;
    EXPECT_TRUE(relaunched.empty()) << c.name;
    EXPECT_EQ(leftovers(), std::vector<std::string>{"kestrune"}) << c.name;
  }
}

TEST_F(AppUpdate, UpdaterAndFeedFailures) {
  struct Case {
    const char* name;
    std::function<void(UpdaterConfig&)> change;
    std::string error;  // the start of both commands' texts
  } cases[] = {
      {"unusable key", [](UpdaterConfig& c) { c.public_key = "RWQ"; }, "Failed to build updater: "},
      {"feed over plain http elsewhere",
       [](UpdaterConfig& c) { c.feed_url = "http://example.com/feed"; },
       "Failed to build updater: "},
      {"feed not answering", [](UpdaterConfig& c) { c.feed_url = "http://127.0.0.1:1/feed"; },
       "Failed to check for updates: "},
      {"feed answering 404",
       [this](UpdaterConfig& c) { c.feed_url = svc.url() + "/front-api/nothing"; },
       "Failed to check for updates: the update feed answered 404 Not Found"},
  };
  for (const auto& c : cases) {
    // Starts from the fixture's configuration each time, so that the changes of the cases do not
    // add up.
    UpdaterConfig changed = config;
    c.change(changed);
    set_updater_config(changed);
    // Both commands build the updater and ask the feed first, so they must fail with the same
    // text.
    for (const char* command : {"check_app_update", "install_and_relaunch_update"}) {
      auto r = testing::call(command, json::object());
      ASSERT_FALSE(r.ok) << c.name;
      EXPECT_TRUE(r.error.starts_with(c.error)) << c.name << ", " << command << ": " << r.error;
    }
  }
  EXPECT_EQ(testing::read_file(program), "old program");
}

TEST(UpdaterConfig, TheBuildSettingsWithAnOverridableFeed) {
  // The variable is unset for this one call, so a value in the tester's own environment cannot
  // hide the built-in address.
  const UpdaterConfig c = [] {
    testing::ScopedEnv unset("KESTRUNE_UPDATE_FEED_URL", nullptr);
    return default_updater_config();
  }();
  EXPECT_EQ(c.feed_url, KESTRUNE_UPDATE_FEED_URL);
  EXPECT_NO_THROW(parse_public_key(c.public_key));
  EXPECT_EQ(c.current_version, KESTRUNE_VERSION);
  EXPECT_EQ(c.target, "linux-x64");
  testing::ScopedEnv feed("KESTRUNE_UPDATE_FEED_URL", "http://127.0.0.1:7/feed?app=kestrune");
  EXPECT_EQ(default_updater_config().feed_url, "http://127.0.0.1:7/feed?app=kestrune");
  // The environment can move the feed but not the key, so packages from another feed must still be
  // signed with the built-in one.
  EXPECT_EQ(default_updater_config().public_key, c.public_key);
}

TEST(Relaunch, RunsTheInstalledFileWithThisProcesssArguments) {
  testing::TempDir dir;
  const fs::path installed = dir.path() / "kestrune";
  const fs::path seen = dir.path() / "args";
  // The script writes its own path and then each argument on a line of its own, which the test
  // reads back to see how it was started.
  testing::write_file(installed,
                      "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + seen.string() + "'\n");
  ::chmod(installed.c_str(), 0755);
  UpdaterConfig c = default_updater_config();
  c.executable = installed;
  Updater updater(c);

  // Relaunching replaces the running program, so it is done in a child and the test process lives
  // on to look at the result.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // An exception must not leave this block, or the child would carry on as a second copy of the
    // test run.
    try {
      updater.relaunch();
    } catch (...) {
    }
    ::_exit(99);  // only reached when the program could not be started
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 0 is the script's own exit status; 99 would mean that it was not started.
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The test program's own arguments, after the installed file's name.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  // The kernel lists the arguments with a zero byte after each, so the file is read as raw bytes.
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string want = installed.string() + "\n";
  // Starts after the first zero byte, which skips the test program's own name; the installed path
  // stands in its place. For "t\0-x\0" the start is 2 and the end 4, which gives "-x", and the
  // next start, 5, is the size and ends the loop.
  for (std::size_t start = all.find('\0') + 1; start < all.size();) {
    std::size_t end = all.find('\0', start);
    want += all.substr(start, end - start) + "\n";
    start = end + 1;
  }
  EXPECT_EQ(testing::read_file(seen), want);
}

}  // namespace
}  // namespace kestrune::updates
