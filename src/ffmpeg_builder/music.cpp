// Choosing the background music: a file as given, or a random audio file of a folder.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ffmpeg_builder.hpp"
#include "text.hpp"

namespace kestrune::ffmpeg_builder {

namespace {

// Compares the extension without regard to ASCII case: "Song.MP3" gives "MP3", lowered to "mp3",
// and passes, while "a.mp3.part" is judged by "part" and fails.
bool is_audio_extension(std::string_view name) {
  // The part after the last dot; a leading dot alone starts a hidden name, not an extension.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (!text::valid_utf8(ext)) return false;
  std::string lower(ext);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  for (const char* known : {"mp3", "wav", "ogg", "m4a", "aac", "flac"})
    if (lower == known) return true;
  return false;
}

// stat follows symbolic links, so a link to a regular file counts; a dangling link or a failed
// call counts as no file.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string select_music_file(const std::string& music_file) {
  struct stat st {};
  if (::stat(music_file.c_str(), &st) != 0)
    throw BuildError("Music directory does not exist: " + text::utf8_lossy(music_file));
  // Anything that is not a directory comes back as given; the extension and file checks below
  // apply only to folder entries.
  if (!S_ISDIR(st.st_mode)) return music_file;

  // The handle closes itself on every way out, including the throws below.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(music_file.c_str()), ::closedir);
  if (!dir) throw BuildError("Failed to read music directory: " + text::os_error(errno));

  std::vector<std::string> candidates;
  const std::filesystem::path base(music_file);
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!is_audio_extension(name)) continue;
    // readdir gives bare names, so each is joined to the folder before it is checked and returned.
    std::string path = (base / std::string(name)).string();
    if (!text::valid_utf8(path) || !is_regular_file(path)) continue;
    candidates.push_back(std::move(path));
  }
  if (candidates.empty())
    throw BuildError("No audio files found in directory: " + text::utf8_lossy(music_file));
  // Both bounds are inclusive: three candidates draw from 0 to 2. The empty check above keeps the
  // upper bound from becoming -1.
  const auto pick = random::uniform_int(0, static_cast<std::int64_t>(candidates.size()) - 1);
  return std::move(candidates[static_cast<std::size_t>(pick)]);
}

}  // namespace kestrune::ffmpeg_builder
