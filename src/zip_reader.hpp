// Reading ZIP archives from their central directory and unpacking them safely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::zip {

// The entry name as a relative path below the destination, or none when it would leave it:
// a NUL in the name, a root or drive at the start, or ".." climbing above the top.
std::optional<std::string> safe_relative_path(std::string_view raw_name);

// Unpacks every entry of `zip_path` below `dest_dir`, in central-directory order.
// Throws std::runtime_error with the text the page shows at the first failure; entries
// written before it stay on disk.
void extract_all(const std::string& zip_path, const std::string& dest_dir);

}  // namespace kestrune::zip
