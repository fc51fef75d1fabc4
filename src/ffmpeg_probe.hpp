// Media probing: ffprobe's description of one file, for the page's library.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "command_types.hpp"

namespace kestrune {

// The answer of probe_video. `format`, `fps` and `streams` are left out when absent.
struct ProbedVideo {
  std::string name;
  std::string path;
  bool corrupted = false;
  std::string error_message;
  std::optional<nlohmann::json> format;
  std::optional<std::uint32_t> fps;
  std::optional<nlohmann::json> streams;
};

commands::Value to_json(const ProbedVideo& v);

// The rounded average frame rate of the first video stream of ffprobe's "streams".
std::optional<std::uint32_t> first_video_fps(const nlohmann::json& streams);

// How long ffprobe may run before the file counts as unreadable.
inline constexpr std::chrono::milliseconds kProbeVideoBound{60'000};

// The command probe_video: ffprobe's description of one file. Never throws; every failure
// is reported in the answer.
boost::asio::awaitable<ProbedVideo> probe_video(std::string file_path, std::string file_name,
                                                std::chrono::milliseconds bound = kProbeVideoBound);

}  // namespace kestrune
