// File access for the page, always through the scope check.
#include <fstream>
#include <sstream>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.hpp"
#include "safe_file.hpp"
#include "shell/gtk/plugins.hpp"
#include "text.hpp"

namespace kestrune::shell {

namespace fs = std::filesystem;
using plugin_args::string;

namespace {

std::runtime_error io_error(const std::string& what, const std::string& path,
                            const std::error_code& ec) {
  return std::runtime_error(what + " " + path + ": " + text::os_error(ec.value()));
}

// "AppData" as base folder makes a relative path relative to the work directory.
std::string with_base(const nlohmann::json& args, const std::string& path) {
  // With baseDir "AppData", "notes/a.txt" becomes <app data dir>/notes/a.txt. An absolute path is
  // refused because joining one with fs::path would discard the base. Parts such as ".." pass
  // through here and are left to the scope check.
  auto base = plugin_args::optional_string(args, "baseDir");
  if (!base) return path;
  if (*base != "AppData") throw std::runtime_error("invalid args `baseDir`: expected \"AppData\"");
  if (!path.empty() && path.front() == '/')
    throw std::runtime_error("invalid args `path`: expected a relative path with baseDir");
  return (fs::path(platform::app_data_dir()) / path).string();
}

// Callers work on the path that check() returns, not on the page's raw argument, so the path that
// was judged is the one used.
fs::path checked(Invocation& inv, const char* key, Access access) {
  std::string path = with_base(inv.args, plugin_args::path(inv.args, key));
  return inv.app.fs_scope().check(path, access);
}

}  // namespace

Plugin fs_plugin() {
  Plugin p;
  p.name = "fs";
  p.commands["read_text_file"] = [](Invocation& inv) {
    fs::path path = checked(inv, "path", Access::Read);
    // Never waits: a FIFO at the path would hold the page's call (and a thread) for good.
    int err = 0;
    auto content = safe_file::read_regular(path.c_str(), err);
    if (!content)
      throw std::runtime_error("cannot read " + text::clip(path.string()) + ": " +
                               safe_file::error_text(err));
    answer(inv, text::utf8_lossy(*content));
  };
  p.commands["write_text_file"] = [](Invocation& inv) {
    fs::path path = checked(inv, "path", Access::Write);
    std::string contents = string(inv.args, "contents");
    // Written whole beside the file and renamed over it: a failed write leaves the old
    // content, and nothing at the name (a FIFO, a link) is opened.
    struct stat st {};
    // lstat looks at the name itself. A missing name passes, and so does a link, since rename
    // replaces the link and not its target; directories, FIFOs and devices are refused.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
      throw std::runtime_error("cannot write " + text::clip(path.string()) +
                               ": not a regular file");
    fs::path tmp = path;
    // The temporary sits in the same directory because rename cannot cross file systems. The
    // process id keeps two processes apart: a.txt written by process 42 goes through
    // a.txt.write-42.tmp.
    tmp += ".write-" + std::to_string(::getpid()) + ".tmp";
    if (int err = safe_file::write_new(tmp.c_str(), contents, 0666, false))
      throw io_error("cannot write", text::clip(path.string()),
                     std::error_code(err, std::generic_category()));
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      // Saved first, as unlink may overwrite errno.
      int err = errno;
      ::unlink(tmp.c_str());
      throw io_error("cannot write", text::clip(path.string()),
                     std::error_code(err, std::generic_category()));
    }
    answer_null(inv);
  };
  p.commands["read_dir"] = [](Invocation& inv) {
    fs::path path = checked(inv, "path", Access::Read);
    std::error_code ec;
    commands::Value list = commands::Value::array();
    // increment(ec) sets or clears ec anew, so a failed type query on one entry does not end the
    // listing. Entries come in no particular order, without "." and "..".
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      commands::Value e;
      e["name"] = text::utf8_lossy(it->path().filename().string());
      // The directory and file tests follow links while is_symlink does not: a link to a folder
      // reports both isDirectory and isSymlink as true.
      e["isDirectory"] = it->is_directory(ec);
      e["isFile"] = it->is_regular_file(ec);
      e["isSymlink"] = it->is_symlink(ec);
      list.push_back(std::move(e));
    }
    // A failure to open or to advance discards the entries gathered so far; the page gets an error
    // and no partial list.
    if (ec) throw io_error("cannot list", path.string(), ec);
    answer(inv, std::move(list));
  };
  p.commands["exists"] = [](Invocation& inv) {
    fs::path path = checked(inv, "path", Access::Read);
    std::error_code ec;
    // An error during the lookup also answers false, so false does not prove that the name is
    // free.
    answer(inv, fs::exists(path, ec));
  };
  p.commands["mkdir"] = [](Invocation& inv) {
    fs::path path = checked(inv, "path", Access::Write);
    std::error_code ec;
    // Without recursive the parent must already exist. In both forms a directory that is already
    // there counts as success.
    if (plugin_args::flag(inv.args, "recursive", false))
      fs::create_directories(path, ec);
    else
      fs::create_directory(path, ec);
    if (ec) throw io_error("cannot create", path.string(), ec);
    answer_null(inv);
  };
  p.commands["copy_file"] = [](Invocation& inv) {
    fs::path from = checked(inv, "fromPath", Access::Read);
    fs::path to = checked(inv, "toPath", Access::Write);
    std::error_code ec;
    // Both paths have passed their checks before anything is written. Only regular files are
    // copied, and toPath must name the file itself: an existing directory there is an error.
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) throw io_error("cannot copy to", to.string(), ec);
    answer_null(inv);
  };
  p.commands["remove"] = [](Invocation& inv) {
    // The last component is not followed: removing a link removes the link only.
    std::string raw = with_base(inv.args, plugin_args::path(inv.args, "path"));
    // Normalising is purely textual: "/a/b/../c" becomes "/a/c". A trailing slash leaves an empty
    // filename, so "/a/b/" is refused, as is the root.
    fs::path lexical = fs::path(raw).lexically_normal();
    if (lexical.filename().empty() || lexical.filename() == "." || lexical.filename() == "..")
      throw std::runtime_error("path not allowed for writing: " + raw);
    // Only the parent is resolved and the last name is put back unchanged, so the scope judges the
    // place where the entry itself lies.
    fs::path path = resolve(lexical.parent_path()) / lexical.filename();
    inv.app.fs_scope().allow(path, raw, Access::Write);
    std::error_code ec;
    // Without recursive, a directory that is not empty is an error. A name that does not exist is
    // no error in either form and answers null.
    if (plugin_args::flag(inv.args, "recursive", false))
      fs::remove_all(path, ec);
    else
      fs::remove(path, ec);
    if (ec) throw io_error("cannot remove", path.string(), ec);
    answer_null(inv);
  };
  return p;
}

}  // namespace kestrune::shell
