/*
 * Tests saving window geometry to a JSON file and reading it back. Saving goes through a temporary
 * name next to the file, and loading turns whatever it can't use into an empty or shorter result
 * instead of an error. The tests also look at the raw file, its mode and the leftovers around it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "shell/window_state.hpp"
#include "support/fifo_guard.hpp"
#include "support/test_support.hpp"

namespace kestrune::shell {
namespace {
using kestrune::testing::read_file;
using kestrune::testing::TempDir;
using kestrune::testing::write_file;

TEST(WindowState, RoundTripsThroughTheFile) {
  TempDir dir;
  std::string file = (dir.path() / "window-state.json").string();
  // Covers a negative position and gives the two windows opposite flags, so flags mixed up on one
  // side would show.
  WindowStates states{{"main", {1200, 800, -20, 40, true, false}},
                      {"aux", {300, 200, 0, 0, false, true}}};
  save_window_states(file, states);
  EXPECT_EQ(load_window_states(file), states);
  auto j = nlohmann::json::parse(read_file(file));
  // Only geometry is kept: never visibility or decorations.
  std::vector<std::string> keys;
  for (auto& [k, v] : j["main"].items()) keys.push_back(k);
  // The order is alphabetical because nlohmann::json sorts object keys, whatever order they were
  // written in.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"fullscreen", "height", "maximized", "width", "x", "y"}));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file may remain after a save.
  EXPECT_NE(::access((file + ".tmp").c_str(), F_OK), 0);
}

TEST(WindowState, BadFilesAndEntriesReadAsNothingSaved) {
  TempDir dir;
  std::string file = (dir.path() / "w.json").string();
  EXPECT_TRUE(load_window_states(file).empty()) << "missing";
  write_file(file, "{not json");
  EXPECT_TRUE(load_window_states(file).empty());
  // One bad entry drops only itself. A wrong type in an optional flag rejects the whole entry,
  // while absent flags, as in "ok", read as false. The x of "huge" doesn't fit in 32 bits.
  write_file(file, R"({
    "ok": {"width": 10, "height": 20, "x": 1, "y": 2},
    "zero": {"width": 0, "height": 20, "x": 1, "y": 2},
    "text": {"width": "10", "height": 20, "x": 1, "y": 2},
    "flag": {"width": 10, "height": 20, "x": 1, "y": 2, "maximized": "yes"},
    "huge": {"width": 10, "height": 20, "x": 99999999999, "y": 2},
    "list": [1, 2]
  })");
  WindowStates s = load_window_states(file);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s["ok"], (WindowGeometry{10, 20, 1, 2, false, false}));
}

// Read on the main thread at start: a FIFO at the name must not hang the window.
TEST(WindowState, AFifoReadsAsNothingSavedWithoutWaiting) {
  TempDir dir;
  const auto fifo = dir.path() / "w.json";
  kestrune::testing::make_fifo(fifo);
  // Starts non-empty, so the final check proves that the load returned and replaced it.
  WindowStates got{{"not", {1, 1, 0, 0, false, false}}};
  ASSERT_TRUE(kestrune::testing::returns_without_waiting(
      fifo, [&] { got = load_window_states(fifo.string()); }));
  EXPECT_TRUE(got.empty());
}

TEST(WindowState, ALinkAtTheTemporaryNameIsReplacedNotFollowed) {
  TempDir dir;
  const std::string file = (dir.path() / "w.json").string();
  write_file(dir.path() / "victim", "victim");
  std::filesystem::create_symlink(dir.path() / "victim", file + ".tmp");
  WindowStates states{{"main", {640, 480, 5, 6, false, false}}};
  save_window_states(file, states);
  EXPECT_EQ(read_file(dir.path() / "victim"), "victim");
  EXPECT_EQ(load_window_states(file), states);
  // symlink_status looks at the link itself, so even a dangling link left at that name would be
  // noticed.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file + ".tmp")));
}

}  // namespace
}  // namespace kestrune::shell
