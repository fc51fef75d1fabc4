#include "shell/fs_scope.hpp"

#include <stdexcept>

namespace kestrune::shell {
namespace fs = std::filesystem;

fs::path resolve(const fs::path& p) {
  std::error_code ec;
  fs::path abs = p.is_absolute() ? p : fs::absolute(p, ec);
  if (ec) abs = p;
  // weakly_canonical resolves links of the existing prefix and normalises the rest; a ".."
  // in the missing tail is folded lexically, which cannot climb through a link.
  fs::path out = fs::weakly_canonical(abs, ec);
  if (ec) return abs.lexically_normal();
  return out.lexically_normal();
}

bool is_within(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), re = root.end();
  // A trailing separator of root shows up as an empty last element.
  if (!root.empty() && root.filename().empty()) --re;
  auto t = p.begin();
  for (; r != re; ++r, ++t) {
    if (t == p.end() || *r != *t) return false;
  }
  return true;
}

void FsScope::set_work_dir(const std::string& dir) {
  std::lock_guard g(mu_);
  work_dir_ = resolve(dir);
}

void FsScope::allow_read_tree(const std::string& dir) {
  std::lock_guard g(mu_);
  read_trees_.push_back(resolve(dir));
}

void FsScope::allow_read_file(const std::string& file) {
  std::lock_guard g(mu_);
  read_files_.push_back(resolve(file));
}

fs::path FsScope::check(const std::string& path, Access access) const {
  if (path.empty()) throw std::runtime_error("path not allowed: the path is empty");
  if (path.find('\0') != std::string::npos)
    throw std::runtime_error("path not allowed: it contains a NUL character");
  return allow(resolve(path), path, access);
}

fs::path FsScope::allow(const fs::path& resolved, const std::string& path, Access access) const {
  std::lock_guard g(mu_);
  bool inside = !work_dir_.empty() && is_within(work_dir_, resolved);
  if (access == Access::Write) {
    // "Below": the work directory itself can be listed but never removed or replaced.
    if (inside && resolved != work_dir_) return resolved;
    throw std::runtime_error("path not allowed for writing: " + path +
                             " is outside the work directory");
  }
  if (inside) return resolved;
  {
    for (const auto& t : read_trees_)
      if (is_within(t, resolved)) return resolved;
    for (const auto& f : read_files_)
      if (f == resolved) return resolved;
    throw std::runtime_error("path not allowed for reading: " + path +
                             " is outside the work directory and the folders chosen in this run");
  }
}

}  // namespace kestrune::shell
