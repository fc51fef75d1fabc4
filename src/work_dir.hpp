// The work folder's layout: where it is published, the folders below it and the FFmpeg
// tools it holds.
#pragma once

#include <string>

namespace kestrune {

// Publishes the work directory: APP_WORK_DIR, and "<work dir>/ffmpeg/bin:" in front of PATH.
void setup_env(const std::string& work_dir);

// Creates bin, logs, tmp, SrcVideos, OutputVideos and data below `work_dir`, in that order.
void create_folders(const std::string& work_dir);

// Throws std::runtime_error when ffmpeg/bin/<name> is missing below the work directory.
void check_ffmpeg_binary(const std::string& name);

}  // namespace kestrune
