/*
 * Maps a path to a content type by looking up the lowercased extension of its last component in a
 * fixed table. The result points at static text, so it stays valid after the path is gone.
 */
#include "shell/mime.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

namespace kestrune::shell {

std::string_view mime_type(std::string_view path) {
  // WebKit refuses module scripts and style sheets served with a generic type.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> table{{
      {"html", "text/html"},        {"htm", "text/html"},       {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"css", "text/css"},        {"json", "application/json"},
      {"map", "application/json"},  {"svg", "image/svg+xml"},   {"png", "image/png"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},     {"gif", "image/gif"},
      {"webp", "image/webp"},       {"ico", "image/x-icon"},    {"woff", "font/woff"},
      {"woff2", "font/woff2"},      {"ttf", "font/ttf"},        {"txt", "text/plain"},
      {"wasm", "application/wasm"}, {"mp4", "video/mp4"},       {"mkv", "video/x-matroska"},
      {"webm", "video/webm"},       {"mov", "video/quicktime"}, {"mp3", "audio/mpeg"},
  }};
  // Only the part after the last slash counts, so the dot in "/a.b/readme" is not taken for an
  // extension, while "/a.b/Film.MP4" gives "mp4".
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.find_last_of('.');
  // Covers names without a dot and names that end in one.
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  for (const auto& [e, type] : table)
    if (e == ext) return type;
  return "application/octet-stream";
}

}  // namespace kestrune::shell
