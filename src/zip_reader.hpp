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

// Ceilings on the work one extraction may do; zero means none. The defaults are what the
// program uses: several times the largest real FFmpeg package (a static build is 100 to
// 250 MB unpacked, in a few hundred entries at most), yet far below what a small hostile
// archive can ask for by pointing many entries at one stream. An archive over a ceiling is
// refused before anything is written. The fuzz target also caps decoder memory, so that a
// small input cannot ask a decoder for a huge dictionary.
struct Limits {
  std::uint64_t max_output_bytes = std::uint64_t{1} << 30;  // declared bytes over all entries
  std::uint64_t max_entries = 10000;
  std::uint64_t max_decoder_memory = 0;  // LZMA/XZ dictionary, Zstandard window
};

// Unpacks every entry of `zip_path` below `dest_dir`, in central-directory order.
// Throws std::runtime_error with the text the page shows at the first failure; entries
// written before it stay on disk. Each file is written under a temporary name beside its
// place and renamed over it, and no link below `dest_dir` is followed.
void extract_all(const std::string& zip_path, const std::string& dest_dir,
                 const Limits& limits = {});

// extract_all for an archive already open as `zip_fd` (`zip_path` names it in messages) whose
// entries must all lie below the folder `top` ("ffmpeg"): they are written below `dest_dir`
// with "top/" taken off. An entry anywhere else refuses the archive before anything is written.
void extract_folder(int zip_fd, const std::string& zip_path, std::string_view top,
                    const std::string& dest_dir, const Limits& limits = {});

}  // namespace kestrune::zip
