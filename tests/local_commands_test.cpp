/*
 * Calls the command functions directly in the test process and checks their results, exact error
 * texts and effects on disk. Most tests hand a function a path inside a temporary folder; those
 * for functions that find the work directory themselves use a fixture that sets XDG_DATA_HOME
 * before the test body runs. Environment variables belong to the whole process, so they are
 * changed through scoped objects. The closing tests cover the machine id, first from a recorded
 * tool output, then as seen by several threads at once.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "main.hpp"
#include "platform/platform.hpp"
#include "request_util.hpp"
#include "support/test_support.hpp"
#include "work_dir.hpp"

namespace kestrune {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

TEST(SetupEnv, PathAndWorkDirVariables) {
  struct Case {
    const char* work_dir;
    const char* old_path;  // null: unset
    const char* want_path;
  };
  const Case cases[] = {
      {"/data/app", "/usr/bin:/bin", "/data/app/ffmpeg/bin:/usr/bin:/bin"},
      {"/data/app/", "/usr/bin", "/data/app/ffmpeg/bin:/usr/bin"},
      {"/data/app//\\", "/usr/bin", "/data/app/ffmpeg/bin:/usr/bin"},
      {"/data/app", nullptr, "/data/app/ffmpeg/bin:"},
      {"/data/app", "", "/data/app/ffmpeg/bin:"},
      {"/data/app", "/usr/\xff", "/data/app/ffmpeg/bin:"},  // not valid UTF-8: counts as empty
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.work_dir);
    ScopedEnv path("PATH", c.old_path);
    // Unset beforehand, so that the value read back below can only come from setup_env and not
    // from the row before.
    ScopedEnv work("APP_WORK_DIR", nullptr);
    setup_env(c.work_dir);
    EXPECT_STREQ(std::getenv("PATH"), c.want_path);
    EXPECT_STREQ(std::getenv("APP_WORK_DIR"), c.work_dir);
  }
}

TEST(CreateFolders, CreatesTheLayoutAndAcceptsAnExistingOne) {
  TempDir dir;
  std::string work = (dir.path() / "nested" / "work").string();
  create_folders(work);
  write_file(fs::path(work) / "data" / "keep.txt", "kept");
  // The second call meets a complete layout with a file in it; it must neither throw nor empty the
  // folder.
  create_folders(work);
  for (const char* name : {"bin", "logs", "tmp", "SrcVideos", "OutputVideos", "data"})
    EXPECT_TRUE(fs::is_directory(fs::path(work) / name)) << name;
  EXPECT_EQ(read_file(fs::path(work) / "data" / "keep.txt"), "kept");
}

TEST(CreateFolders, FirstFailureStopsTheLayout) {
  TempDir dir;
  // The blocking file shows the order of creation: logs comes before tmp and must exist
  // afterwards, SrcVideos comes after it and must not.
  write_file(dir.path() / "tmp", "a file where a folder belongs");
  EXPECT_THROW(create_folders(dir.str()), std::runtime_error);
  EXPECT_TRUE(fs::is_directory(dir.path() / "logs"));
  EXPECT_FALSE(fs::exists(dir.path() / "SrcVideos"));
}

TEST(ReadDirectory, ListsEntriesWithoutFollowingLinks) {
  TempDir dir;
  fs::create_directory(dir.path() / "sub");
  write_file(dir.path() / ".hidden", "");
  write_file(dir.path() / "file.txt", "x");
  fs::create_directory_symlink(dir.path() / "sub", dir.path() / "link-to-sub");
  auto list = read_directory(dir.str());
  // The system lists a folder in no fixed order, so the entries are collected in a map before they
  // are compared.
  std::map<std::string, bool> seen;
  for (const auto& e : list) {
    // The keys are checked by position, which makes their order part of the result. The size is
    // asserted first because the iterator steps below would otherwise run past the end.
    ASSERT_EQ(e.size(), 3u);
    auto it = e.begin();
    EXPECT_EQ(it.key(), "name");
    EXPECT_EQ((++it).key(), "path");
    EXPECT_EQ((++it).key(), "is_dir");
    EXPECT_EQ(e["path"], (dir.path() / e["name"].get<std::string>()).string());
    seen[e["name"]] = e["is_dir"];
  }
  // The link counts as no folder although its target is one, since is_dir describes the entry
  // itself.
  std::map<std::string, bool> want = {
      {"sub", true}, {".hidden", false}, {"file.txt", false}, {"link-to-sub", false}};
  EXPECT_EQ(seen, want);
  // A link to a folder is listed as a folder itself; a trailing slash does not double.
  EXPECT_EQ(read_directory((dir.path() / "link-to-sub").string()).size(), 0u);
  auto one = read_directory(dir.str() + "/");
  EXPECT_EQ(one.size(), 4u);
  for (const auto& e : one) EXPECT_EQ(e["path"].get<std::string>().find("//"), std::string::npos);
}

TEST(ReadDirectory, ErrorTexts) {
  TempDir dir;
  write_file(dir.path() / "file", "x");
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {(dir.path() / "file").string(),
       "Path is not a directory: " + (dir.path() / "file").string()},
      {(dir.path() / "missing").string(),
       "Directory does not exist: " + (dir.path() / "missing").string()},
  };
  for (const auto& c : cases) {
    try {
      read_directory(c.path);
      // Records the failure without leaving the loop, so the remaining paths are still tried.
      ADD_FAILURE() << "no error for " << c.path;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.want);
    }
  }
}

TEST(ReadDirectory, InvalidUtf8NamesAreReplaced) {
  TempDir dir;
  // The byte 0xFF cannot occur in UTF-8. The entry is still listed, with that byte replaced by
  // U+FFFD, which is EF BF BD in UTF-8, so the name can be written as JSON.
  write_file(dir.path() / "bad\xffname", "");
  auto list = read_directory(dir.str());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "bad\xEF\xBF\xBDname");
}

TEST(CheckFileExists, FollowsLinks) {
  TempDir dir;
  write_file(dir.path() / "file", "");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  fs::create_symlink(dir.path() / "file", dir.path() / "good-link");
  EXPECT_TRUE(check_file_exists((dir.path() / "file").string()));
  // A folder counts as existing too, despite the function's name.
  EXPECT_TRUE(check_file_exists(dir.str()));
  EXPECT_TRUE(check_file_exists((dir.path() / "good-link").string()));
  EXPECT_FALSE(check_file_exists((dir.path() / "dangling").string()));
  EXPECT_FALSE(check_file_exists((dir.path() / "missing").string()));
  EXPECT_FALSE(check_file_exists(""));
}

// The order of the members matters: dir has to exist before xdg can point the environment at it,
// and destruction in reverse order ends the override before dir goes away.
class WorkDirTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv xdg{"XDG_DATA_HOME", dir.str().c_str()};
  fs::path work() const { return dir.path() / platform::kIdentifier; }
};

TEST_F(WorkDirTest, CheckFfmpegBinaryNamesTheMissingTool) {
  // The error must quote the full path, which also proves that the lookup went through the work
  // directory of the fixture.
  std::string path = (work() / "ffmpeg" / "bin" / "ffprobe").string();
  try {
    check_ffmpeg_binary("ffprobe");
    FAIL() << "missing tool accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "ffprobe binary not found at: \"" + path + "\"");
  }
  // Any kind of file counts; executability is not examined.
  fs::create_directories(work() / "ffmpeg" / "bin" / "ffprobe");
  EXPECT_NO_THROW(check_ffmpeg_binary("ffprobe"));
}

TEST_F(WorkDirTest, GrantPermissionOnlyInsideTheWorkDirectory) {
  // Keeps only the nine permission bits, since st_mode also holds the file type. stat follows
  // links, so it reports the mode of a target.
  auto mode = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  };
  fs::path tool = work() / "ffmpeg" / "bin" / "ffmpeg";
  write_file(tool, "#!/bin/sh\n");
  // Starts without execute bits, so that the 0755 expected below must come from the call.
  fs::permissions(tool, fs::perms(0644));
  grant_permission("ffmpeg/bin/ffmpeg");
  EXPECT_EQ(mode(tool), 0755u);

  TempDir outside;
  fs::path victim = outside.path() / "victim";
  write_file(victim, "x");
  fs::permissions(victim, fs::perms(0644));
  fs::create_directories(work() / "bin");
  // Both links sit inside the work directory but lead out of it, so a check of the path text alone
  // would let them through.
  fs::create_symlink(victim, work() / "bin" / "link-out");
  fs::create_directory_symlink(outside.path(), work() / "dir-out");
  const std::string refused[] = {
      victim.string(),                        // absolute
      fs::relative(victim, work()).string(),  // climbing to the real file
      "bin/link-out",                         // link leading outside
      "dir-out/victim",                       // through a linked folder
      "",                                     // the work directory itself
  };
  // A refusal is silent for the caller, so the test looks at the outside file: had a call followed
  // the path, its mode would have changed from 0644 to 0755.
  for (const auto& p : refused) {
    grant_permission(p);
    EXPECT_EQ(mode(victim), 0644u) << p;
  }
  // A missing file is no error for the caller.
  EXPECT_NO_THROW(grant_permission("ffmpeg/bin/missing"));
}

TEST(MachineId, IoregOutputParsing) {
  std::string out =
      read_file(fs::path(KESTRUNE_TEST_DIR) / "fixtures" / "ioreg-platform-expert.txt");
  EXPECT_EQ(platform::parse_ioreg_uuid(out), "6C1F2A3B-4D5E-4F60-8172-93A4B5C6D7E8");
  // Two ways to fail: the key is absent, or it is there without a quoted value.
  EXPECT_THROW(platform::parse_ioreg_uuid("+-o Root  <class IORegistryEntry>\n"),
               std::runtime_error);
  EXPECT_THROW(platform::parse_ioreg_uuid("\"IOPlatformUUID\" = <no quotes>\n"),
               std::runtime_error);
}

// A host may have no readable machine id. The first call settles which outcome applies, and every
// later call must repeat it: the same id, or the same error text.
TEST(MachineId, SameValueForEveryCallerAndThread) {
  std::string first;
  bool failed = false;
  std::string error;
  try {
    first = request_util::machine_id();
  } catch (const std::runtime_error& e) {
    failed = true;
    error = e.what();
  }
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // Caught inside the thread because an exception that leaves a thread function ends the whole
      // process.
      try {
        // If the first call failed, a call that returns at all is a mismatch, whatever its value.
        if (failed || request_util::machine_id() != first) ++mismatches;
      } catch (const std::runtime_error& e) {
        if (!failed || e.what() != error) ++mismatches;
      }
    });
  // The threads use locals of this test by reference, so all must be joined before the count is
  // read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  if (failed) {
    EXPECT_EQ(error.rfind("Failed to get machine id: ", 0), 0u);
  } else {
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(get_uid(), first);
  }
}

}  // namespace
}  // namespace kestrune
