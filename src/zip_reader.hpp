// Reading ZIP archives from their central directory and unpacking them safely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::zip {

// The entry name as a relative path below the destination, or none when it would leave it:
// a NUL in the name, a root or drive at the start, or ".." climbing above the top.
// Both "/" and "\" separate components; "." components are dropped and ".." is resolved,
// so the result ("a/b") never holds either.
std::optional<std::string> safe_relative_path(std::string_view raw_name);

// Unpacks every entry of `zip_path` below `dest_dir`, in central-directory order.
// Throws std::runtime_error with the text the page shows at the first failure; entries
// written before it stay on disk.
void extract_all(const std::string& zip_path, const std::string& dest_dir);

// Ceilings on the work one extraction may do; zero means none. The program sets none (an
// entry may be as large as it declares); the fuzz target sets them so that a small
// hostile input cannot expand into gigabytes or ask a decoder for a huge dictionary.
struct Limits {
  std::uint64_t max_output_bytes = 0;    // bytes written over all entries
  std::uint64_t max_decoder_memory = 0;  // LZMA/XZ dictionary, Zstandard window
};
void extract_all(const std::string& zip_path, const std::string& dest_dir, const Limits& limits);

}  // namespace kestrune::zip
