// Paths as FFmpeg and ffprobe must be given them. Both read an argument that begins with
// "-" as an option and one that begins with a name and ":" as a protocol ("concat:a|b",
// "http://…", "pipe:1"); a path handed over as "file:" and an absolute path is read as
// that local file and nothing else.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "ffmpeg_builder.hpp"
#include "text.hpp"

namespace kestrune::ffmpeg_builder {

namespace {

// "name:" at the start, as URLs and FFmpeg's protocols are written.
bool has_scheme(std::string_view p) {
  if (p.empty() || !((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) return false;
  for (std::size_t i = 1; i < p.size(); ++i) {
    const char c = p[i];
    if (c == ':') return true;
    const bool name_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!name_char) return false;
  }
  return false;
}

}  // namespace

std::string local_media_path(std::string_view path, std::string_view what) {
  const std::string shown = text::debug_quote(path);
  if (path.empty()) throw BuildError("The " + std::string(what) + " path is empty");
  if (path.find('\0') != std::string_view::npos)
    throw BuildError("The " + std::string(what) + " path is not a local file path: " + shown);
  // The page sends absolute paths; a relative one that starts like a URL or a protocol is
  // not a file anyone picked.
  if (path.front() != '/' && has_scheme(path))
    throw BuildError("The " + std::string(what) + " path is not a local file path: " + shown);
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec)
    throw BuildError("The " + std::string(what) + " path cannot be made absolute: " + shown + " (" +
                     ec.message() + ")");
  return "file:" + absolute.string();
}

}  // namespace kestrune::ffmpeg_builder
