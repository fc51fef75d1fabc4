#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage.hpp"
#include "support/fifo_guard.hpp"
#include "support/test_support.hpp"

namespace kestrune {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

class StorageTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv env{"APP_WORK_DIR", dir.str().c_str()};
  fs::path file() const { return dir.path() / "data" / "app_state.json"; }
};

TEST_F(StorageTest, FirstSetCreatesPrettySortedFileWithPrivateMode) {
  EXPECT_EQ(storage::get_item("k"), std::nullopt);
  storage::set_item("zeta", "1");
  storage::set_item("alpha", "2");
  storage::set_item("Beta", "3");
  EXPECT_EQ(read_file(file()), "{\n  \"Beta\": \"3\",\n  \"alpha\": \"2\",\n  \"zeta\": \"1\"\n}");
  EXPECT_EQ(storage::get_item("alpha"), "2");
  EXPECT_EQ(storage::get_item("ALPHA"), std::nullopt);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir.path() / "data" / "app_state.json.tmp"));
}

TEST_F(StorageTest, SettingTheSameValueRewritesIdenticalContent) {
  storage::set_item("k", "v");
  std::string before = read_file(file());
  storage::set_item("k", "v");
  EXPECT_EQ(read_file(file()), before);
  storage::set_item("k", "w");
  EXPECT_EQ(storage::get_item("k"), "w");
}

TEST_F(StorageTest, EmptyObjectAndEscapedValuesRoundTrip) {
  write_file(file(), "{}");
  EXPECT_TRUE(storage::read_all(file()).empty());
  std::string odd = "quote\" back\\slash \n newline \xC3\xA9";
  storage::set_item("odd", odd);
  EXPECT_EQ(storage::get_item("odd"), odd);
}

// Invalid UTF-8 cannot be written as JSON text: with replacement characters "k\xff" and
// "k\xfe" would become one key, and a value would not read back as it was stored.
TEST_F(StorageTest, TextThatIsNotUtf8IsRefusedAndChangesNothing) {
  storage::set_item("kept", "v");
  const std::string before = read_file(file());
  const std::string huge(100 * 1024 * 1024, 'x');
  struct Case {
    const char* name;
    std::string key, value;
    std::string error;  // its start
  } cases[] = {
      {"key", "k\xff", "v",
       "Cannot store the key \"k\uFFFD\" in " + file().string() + ": it is not valid UTF-8"},
      {"another key", "k\xfe", "v", "Cannot store the key \"k\uFFFD\" in "},
      {"value", "k", "v\xc3",
       "Cannot store the value of \"k\" in " + file().string() + ": it is not valid UTF-8"},
      {"a huge key", huge + "\xff", "v",
       "Cannot store the key \"" + std::string(200, 'x') + "…\" in "},
  };
  for (const auto& c : cases) {
    std::string error;
    try {
      storage::set_item(c.key, c.value);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_TRUE(error.starts_with(c.error)) << c.name << ": " << error.substr(0, 300);
    EXPECT_LT(error.size(), 1000u) << c.name;
    EXPECT_EQ(read_file(file()), before) << c.name;
  }
  EXPECT_EQ(storage::read_all(file()).size(), 1u);
}

TEST_F(StorageTest, DuplicateKeysKeepTheLastValue) {
  write_file(file(), R"({"a":"first","a":"second"})");
  EXPECT_EQ(storage::get_item("a"), "second");
}

// A damaged file reads as empty, and the next write keeps the old bytes beside it.
TEST_F(StorageTest, DamagedFileIsEmptyForReadsAndPreservedOnWrite) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"number value", R"({"token":"x","n":5})"},
      {"not an object", R"(["a"])"},
      {"malformed", R"({"a":)"},
      {"invalid utf-8", "{\"a\":\"\xff\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path() / "data");
    write_file(file(), c.content);
    EXPECT_EQ(storage::get_item("token"), std::nullopt);
    storage::set_item("new", "v");
    EXPECT_EQ(storage::get_item("new"), "v");
    std::vector<fs::path> kept;
    for (auto& e : fs::directory_iterator(dir.path() / "data"))
      if (e.path().filename().string().starts_with("app_state.json.corrupt-"))
        kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(kept[0]), c.content);
  }
}

// Names in the data folder, sorted.
std::vector<std::string> data_names(const fs::path& data) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(data)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A store that exists but cannot be opened (here: no descriptor left, which fails for root
// too) is not damaged: the write fails and the file, credential included, stays as it was.
TEST_F(StorageTest, FailedOpenIsAnErrorAndNeverReplacesTheFile) {
  storage::set_item("installation_token_v1", std::string(64, 'a'));
  const std::string before = read_file(file());
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit saved{0, 0};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit none = saved;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_NOFILE, &none);
    int code = 3;
    try {
      storage::set_item("other", "v");
      ::setrlimit(RLIMIT_NOFILE, &saved);
      code = 2;
    } catch (const std::runtime_error& e) {
      // Descriptors back first: the sanitizers' checks of `e` need a pipe.
      ::setrlimit(RLIMIT_NOFILE, &saved);
      code = std::string(e.what()) == "Too many open files (os error 24)" ? 0 : 1;
      if (code) std::fprintf(stderr, "set_item failed with: %s\n", e.what());
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another error text, 2: no error";
  EXPECT_EQ(read_file(file()), before);
  EXPECT_EQ(data_names(dir.path() / "data"), std::vector<std::string>{"app_state.json"});
  EXPECT_EQ(storage::get_item("installation_token_v1"), std::string(64, 'a'));
}

// A FIFO or a folder at the store's name: reads answer none at once, writes fail, and the
// thing stays where it is (it is no damaged store to set aside).
TEST_F(StorageTest, StateNameThatIsNoRegularFileIsAnErrorAndStays) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::function<bool(const fs::path&)> still_there;
  };
  const Case cases[] = {
      {"fifo", [](const fs::path& p) { testing::make_fifo(p); },
       [](const fs::path& p) { return fs::is_fifo(fs::symlink_status(p)); }},
      {"folder", [](const fs::path& p) { fs::create_directories(p / "inside"); },
       [](const fs::path& p) { return fs::is_directory(p / "inside"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path() / "data");
    c.make(file());
    std::optional<std::string> got = "not called";
    std::string error = "no error";
    ASSERT_TRUE(testing::returns_without_waiting(file(), [&] {
      got = storage::get_item("k");
      try {
        storage::set_item("k", "v");
      } catch (const std::runtime_error& e) {
        error = e.what();
      }
    }));
    EXPECT_EQ(got, std::nullopt);
    EXPECT_EQ(error, file().string() + " is not a regular file");
    EXPECT_TRUE(c.still_there(file()));
    EXPECT_EQ(data_names(dir.path() / "data"), std::vector<std::string>{"app_state.json"});
  }
}

// Whatever sits at the temporary name is replaced, never written through: a link there
// (to a file or to nothing) gets none of the store, and a leftover of a killed writer with
// a wide mode hands on neither its content nor its mode.
TEST_F(StorageTest, TemporaryNameIsCreatedNewNeverFollowed) {
  const fs::path tmp = dir.path() / "data" / "app_state.json.tmp";
  const fs::path outside = dir.path() / "outside";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"link to a file", [&] { fs::create_symlink(outside / "victim", tmp); }},
      {"link to nothing", [&] { fs::create_symlink(outside / "created", tmp); }},
      {"leftover file",
       [&] {
         write_file(tmp, "{\"partial\"");
         ::chmod(tmp.c_str(), 0666);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path() / "data");
    fs::remove_all(outside);
    write_file(outside / "victim", "victim");
    fs::create_directories(tmp.parent_path());
    c.plant();
    storage::set_item("installation_token_v1", "secret");
    EXPECT_EQ(read_file(file()), "{\n  \"installation_token_v1\": \"secret\"\n}");
    struct stat st {};
    ASSERT_EQ(::lstat(file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(outside / "victim"), "victim");
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "created")));
    EXPECT_EQ(data_names(dir.path() / "data"), std::vector<std::string>{"app_state.json"});
  }
}

TEST(StorageNoWorkDir, UnsetVariableReadsNoneAndFailsWrites) {
  ScopedEnv env("APP_WORK_DIR", nullptr);
  EXPECT_EQ(storage::get_item("k"), std::nullopt);
  try {
    storage::set_item("k", "v");
    FAIL() << "set_item succeeded without APP_WORK_DIR";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "APP_WORK_DIR is not set");
  }
}

TEST_F(StorageTest, FailedWriteLeavesTheFileAsItWas) {
  storage::set_item("k", "v");
  std::string before = read_file(file());
  // A folder where the temporary file goes makes the write fail, even for root.
  fs::create_directory(dir.path() / "data" / "app_state.json.tmp");
  EXPECT_THROW(storage::set_item("k", "w"), std::runtime_error);
  EXPECT_EQ(read_file(file()), before);
  EXPECT_EQ(storage::get_item("k"), "v");
}

TEST_F(StorageTest, ConcurrentWritersLoseNoKey) {
  constexpr int kThreads = 8, kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i)
        storage::set_item("t" + std::to_string(t) + "-" + std::to_string(i), std::to_string(i));
    });
  for (auto& th : threads) th.join();
  auto all = storage::read_all(file());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; ++i)
      EXPECT_EQ(all["t" + std::to_string(t) + "-" + std::to_string(i)], std::to_string(i));
}

// A writer killed at any moment leaves the previous or the next complete file.
TEST_F(StorageTest, KilledWriterAlwaysLeavesAValidFile) {
  std::mt19937 rng(12345);
  storage::set_item("seed", "0");
  for (int round = 0; round < 25; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i)
        storage::set_item("k" + std::to_string(i % 50), std::string(i % 300, 'x'));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 20000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    std::string content = read_file(file());
    nlohmann::json doc;
    ASSERT_NO_THROW(doc = nlohmann::json::parse(content)) << content;
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc["seed"], "0");
    for (auto& [k, v] : doc.items()) EXPECT_TRUE(v.is_string()) << k;
  }
}

}  // namespace
}  // namespace kestrune
