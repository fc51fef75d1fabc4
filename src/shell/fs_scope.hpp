// Which files the page may touch. Writing, copying into and removing stay below the work
// directory; reading and listing are also allowed in what the user picked in a dialog
// during this run. Paths are resolved (symbolic links, "." and "..") before the check.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace kestrune::shell {

enum class Access { Read, Write };

class FsScope {
 public:
  void set_work_dir(const std::string& dir);
  // A folder chosen in a dialog: it and everything below it become readable.
  void allow_read_tree(const std::string& dir);
  // A file chosen in a dialog: that file becomes readable.
  void allow_read_file(const std::string& file);

  // The resolved path when `path` is allowed for `access`; otherwise throws
  // std::runtime_error with the text the page receives.
  std::filesystem::path check(const std::string& path, Access access) const;
  // The same for a path that is already resolved (returned unchanged when allowed).
  std::filesystem::path allow(const std::filesystem::path& resolved, const std::string& shown,
                              Access access) const;

 private:
  mutable std::mutex mu_;
  std::filesystem::path work_dir_;
  std::vector<std::filesystem::path> read_trees_;
  std::vector<std::filesystem::path> read_files_;
};

// The path with every symbolic link of its existing part resolved and "." / ".."
// removed; the missing tail (a file about to be written) is appended lexically.
std::filesystem::path resolve(const std::filesystem::path& p);

// True when `p` is `root` or lies below it (both already resolved).
bool is_within(const std::filesystem::path& root, const std::filesystem::path& p);

}  // namespace kestrune::shell
