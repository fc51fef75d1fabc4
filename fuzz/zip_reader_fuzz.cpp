// Feeds arbitrary bytes to the ZIP extractor as an archive file. Fails on: any exception that
// is not a std::runtime_error, anything created outside the destination folder, a symbolic
// link created anywhere, and (through the sanitizers) memory errors. The output ceiling keeps
// a small input that expands hugely (bzip2, zstd, xz bombs) from running for minutes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "zip_reader.hpp"

namespace fs = std::filesystem;

namespace {

// root/in.zip and root/a/b/dest: a name that climbs out of dest lands in a/b, a or root,
// which must hold nothing else.
struct Scratch {
  fs::path root, zip, dest;
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "zip-fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    zip = root / "in.zip";
    dest = root / "a" / "b" / "dest";
    fs::create_directories(dest.parent_path());
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

[[noreturn]] void fail(const char* what, const fs::path& p = {}) {
  std::fprintf(stderr, "zip_reader_fuzz: %s %s\n", what, p.c_str());
  std::abort();
}

void expect_only(const fs::path& dir, const fs::path& a, const fs::path& b = {}) {
  for (auto& it : fs::directory_iterator(dir)) {
    if (it.path() != a && it.path() != b) fail("created outside the destination:", it.path());
  }
}

void check_safe_name(std::string_view name) {
  auto rel = kestrune::zip::safe_relative_path(name);
  if (!rel) return;
  if (!rel->empty() && (rel->front() == '/' || rel->back() == '/')) fail("unsafe relative path");
  if (rel->find('\\') != std::string::npos || rel->find('\0') != std::string::npos)
    fail("unsafe relative path");
  std::size_t i = 0;
  while (i <= rel->size()) {
    std::size_t j = rel->find('/', i);
    if (j == std::string::npos) j = rel->size();
    std::string_view part(rel->data() + i, j - i);
    if (part.empty() && !rel->empty()) fail("empty component");
    if (part == "." || part == "..") fail("dot component left in relative path");
    i = j + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Scratch& s = scratch();
  check_safe_name(std::string_view(reinterpret_cast<const char*>(data), size));

  if (std::FILE* f = std::fopen(s.zip.c_str(), "wb")) {
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
  } else {
    std::abort();
  }

  kestrune::zip::Limits limits;
  limits.max_output_bytes = 4 << 20;
  limits.max_decoder_memory = 16 << 20;
  try {
    kestrune::zip::extract_all(s.zip.string(), s.dest.string(), limits);
  } catch (const std::runtime_error&) {
    // the page would show the text
  } catch (...) {
    fail("an exception that is not a std::runtime_error");
  }

  expect_only(s.root, s.zip, s.root / "a");
  expect_only(s.root / "a", s.root / "a" / "b");
  expect_only(s.root / "a" / "b", s.dest);
  std::error_code ec;
  if (fs::exists(s.dest, ec)) {
    if (fs::is_symlink(fs::symlink_status(s.dest))) fail("symbolic link:", s.dest);
    for (auto& it : fs::recursive_directory_iterator(s.dest)) {
      if (it.is_symlink()) fail("symbolic link:", it.path());
    }
  }
  fs::remove_all(s.dest, ec);
  if (ec) fail("cannot clean the destination");
  return 0;
}
