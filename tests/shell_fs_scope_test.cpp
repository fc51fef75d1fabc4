/*
 * Checks three path rules against real folders and links in a temporary tree: which paths may be
 * read or written, which entries of a dropped URI list become local paths, and when one path lies
 * within another. The fixture builds the tree first and then names its work folder to the scope,
 * so each scope test starts with rights to that folder alone. Read rights to other places are
 * added inside a test, and the checks before and after show what changed.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "shell/fs_scope.hpp"
#include "shell/uri_list.hpp"
#include "support/test_support.hpp"

namespace kestrune::shell {
namespace {
namespace fs = std::filesystem;
using kestrune::testing::TempDir;
using kestrune::testing::write_file;

class FsScopeTest : public ::testing::Test {
 protected:
  // The two links point in opposite directions: tmp/escape leaves the work folder and
  // outside/back-in returns to it. A check that only compared the spelling of a path would get
  // both wrong.
  void SetUp() override {
    fs::create_directories(work() / "tmp");
    fs::create_directories(root.path() / "outside");
    fs::create_directories(root.path() / "picked" / "sub");
    write_file(root.path() / "outside" / "secret", "s");
    fs::create_directory_symlink(root.path() / "outside", work() / "tmp" / "escape");
    fs::create_directory_symlink(work() / "tmp", root.path() / "outside" / "back-in");
    scope.set_work_dir(work().string());
  }
  fs::path work() const { return root.path() / "work"; }
  // Turns the exception of check() into a bool. std::filesystem errors also derive from
  // std::runtime_error, so a failed file system call inside check() would count as a refusal here,
  // not as a test error.
  bool allowed(const fs::path& p, Access a) {
    try {
      scope.check(p.string(), a);
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  }
  TempDir root;
  FsScope scope;
};

// Targets need not exist, since a new file must be writable even below missing folders. The path
// tmp/missing/../../../outside/x steps back to tmp, to work and to the root, and so ends in
// outside/x.
TEST_F(FsScopeTest, WritesStayStrictlyBelowTheWorkDirectory) {
  struct Case {
    fs::path path;
    bool ok;
  } cases[] = {
      {work() / "tmp" / "new.txt", true},
      {work() / "tmp" / "missing" / "deeper" / "new.txt", true},
      {work() / "tmp" / ".." / "data", true},
      {work(), false},                           // the folder itself
      {work() / "tmp" / "..", false},            // the same, spelled with ..
      {work() / ".." / "outside" / "x", false},  // climbs out
      {work() / "tmp" / "missing" / ".." / ".." / ".." / "outside" / "x", false},
      {work() / "tmp" / "escape" / "secret", false},  // through a link that leaves
      {work() / "tmp" / "escape" / "new", false},
      {root.path() / "outside" / "back-in" / "x", true},  // a link that leads in is inside
      {root.path() / "workalike", false},                 // a name sharing the prefix
      {"relative/path", false},
  };
  fs::create_directories(root.path() / "workalike");
  for (const auto& c : cases) EXPECT_EQ(allowed(c.path, Access::Write), c.ok) << c.path;
}

TEST_F(FsScopeTest, ReadingAlsoCoversWhatADialogHandedOver) {
  fs::path picked = root.path() / "picked";
  // The work folder itself is readable although the write test refuses it as a target.
  EXPECT_TRUE(allowed(work(), Access::Read));
  EXPECT_FALSE(allowed(picked / "sub", Access::Read));
  EXPECT_FALSE(allowed(root.path() / "outside" / "secret", Access::Read));

  // The same paths were refused just above, so the grants alone account for the change.
  scope.allow_read_tree(picked.string());
  scope.allow_read_file((root.path() / "outside" / "secret").string());
  EXPECT_TRUE(allowed(picked, Access::Read));
  EXPECT_TRUE(allowed(picked / "sub" / "clip.mp4", Access::Read));
  EXPECT_TRUE(allowed(root.path() / "outside" / "secret", Access::Read));
  EXPECT_TRUE(
      allowed(work() / "tmp" / "escape" / "secret", Access::Read));  // same file through the link
  EXPECT_FALSE(
      allowed(root.path() / "outside" / "other", Access::Read));  // a file grants only itself
  EXPECT_FALSE(allowed(picked / ".." / "outside", Access::Read));
  // Reading rights never allow writing.
  EXPECT_FALSE(allowed(picked / "sub" / "x", Access::Write));
  EXPECT_FALSE(allowed(root.path() / "outside" / "secret", Access::Write));
}

TEST_F(FsScopeTest, RefusalTextsNameThePathAndTheRule) {
  try {
    scope.check((root.path() / "outside" / "secret").string(), Access::Write);
    FAIL();
  } catch (const std::runtime_error& e) {
    // The message repeats the path exactly as the caller spelled it.
    EXPECT_EQ(std::string(e.what()),
              "path not allowed for writing: " + (root.path() / "outside" / "secret").string() +
                  " is outside the work directory");
  }
  EXPECT_THROW(scope.check("", Access::Read), std::runtime_error);
  // The explicit length 3 keeps the NUL and the b; without it the string would end after the a.
  EXPECT_THROW(scope.check(std::string("a\0b", 3), Access::Read), std::runtime_error);
}

TEST(LocalPathsOfUriList, KeepsOnlyLocalFilesDecoded) {
  using V = std::vector<std::string>;
  struct Case {
    std::string list;
    V paths;
  } cases[] = {
      {"file:///home/u/My%20Videos/clip%201.mp4\r\nfile:///tmp/b.webm\r\n",
       V{"/home/u/My Videos/clip 1.mp4", "/tmp/b.webm"}},
      {"# a comment\nfile:///a.mp4\n\n  file:///b.mp4  \n", V{"/a.mp4", "/b.mp4"}},
      {"file://localhost/a.mp4", V{"/a.mp4"}},
      {"file:///%F0%9F%98%80.mp4", V{"/\xF0\x9F\x98\x80.mp4"}},
      // Not files of this machine, or not a file at all.
      {"file://otherhost/a.mp4\nhttps://example.com/a.mp4\nrelative/a.mp4", V{}},
      // An escaped separator or NUL would change which file is meant.
      {"file:///a%2F..%2Fb.mp4\nfile:///a%00.mp4", V{}},
      {std::string("file:///a.mp4\0/../etc/passwd\nfile:///c.mp4", 42), V{"/c.mp4"}},
      {"", V{}},
  };
  for (const auto& c : cases) EXPECT_EQ(local_paths_of_uri_list(c.list), c.paths) << c.list;
}

// A folder is within itself, and a trailing slash makes no difference.
TEST(IsWithin, ComparesWholeComponents) {
  EXPECT_TRUE(is_within("/a/b", "/a/b"));
  EXPECT_TRUE(is_within("/a/b/", "/a/b/c"));
  EXPECT_FALSE(is_within("/a/b", "/a/bc"));
  EXPECT_FALSE(is_within("/a/b", "/a"));
}

}  // namespace
}  // namespace kestrune::shell
