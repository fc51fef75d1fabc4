#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage.hpp"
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
      if (e.path().filename().string().starts_with("app_state.json.corrupt-")) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(kept[0]), c.content);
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
      for (int i = 0;; ++i) storage::set_item("k" + std::to_string(i % 50), std::string(i % 300, 'x'));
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
