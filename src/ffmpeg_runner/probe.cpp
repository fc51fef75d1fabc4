// Media probing with ffprobe.
#include "ffmpeg_probe.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "child_process.hpp"
#include "ffmpeg_builder.hpp"
#include "init_log.hpp"
#include "numfmt.hpp"
#include "text.hpp"
#include "work_dir.hpp"

namespace kestrune {

using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;

// Turns ffprobe's JSON report on a media file into a ProbedVideo record. probe_video checks the
// binary, resolves the path and starts ffprobe; collect_probe drains its pipes and reaps it within
// a time bound; then the report is parsed and first_video_fps derives the frame rate. The failures
// handled along the way do not throw but come back as a record marked corrupted with a message.
// Format, frame rate and streams are optional and are left out of the JSON when absent.
commands::Value to_json(const ProbedVideo& v) {
  commands::Value j = commands::Value::object();
  j["name"] = v.name;
  j["path"] = v.path;
  j["corrupted"] = v.corrupted;
  j["error_message"] = v.error_message;
  if (v.format) j["format"] = *v.format;
  if (v.fps) j["fps"] = *v.fps;
  if (v.streams) j["streams"] = *v.streams;
  return j;
}

// Returns nothing when no rate can be read, but 0 when a rate was read and is not positive after
// rounding.
std::optional<std::uint32_t> first_video_fps(const nlohmann::json& streams) {
  if (!streams.is_array()) return std::nullopt;
  for (const auto& s : streams) {
    if (!s.is_object()) continue;
    auto type = s.find("codec_type");
    if (type == s.end() || !type->is_string() || type->get_ref<const std::string&>() != "video")
      continue;
    // Only the first video stream counts.
    auto rate = s.find("avg_frame_rate");
    if (rate == s.end() || !rate->is_string()) return std::nullopt;
    const std::string& r = rate->get_ref<const std::string&>();
    auto slash = r.find('/');
    // Exactly one slash is accepted, so "25" and "1/2/3" give no rate.
    if (slash == std::string::npos || r.find('/', slash + 1) != std::string::npos)
      return std::nullopt;
    double num, den;
    try {
      num = ffmpeg_builder::parse_f64_text(std::string_view(r).substr(0, slash));
      den = ffmpeg_builder::parse_f64_text(std::string_view(r).substr(slash + 1));
    } catch (const std::exception&) {
      return std::nullopt;
    }
    // Catches "0/0" and any other zero denominator before the division.
    if (den == 0) return std::nullopt;
    // "30000/1001" is about 29.97 and becomes 30; "1/3" rounds to 0 and is answered as 0 below.
    double fps = std::round(num / den);
    if (std::isnan(fps) || fps <= 0) return 0u;
    // Checked before the cast, because converting a double outside the target's range is
    // undefined. Infinity ends here as well.
    if (fps >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
      return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(fps);
  }
  return std::nullopt;
}

namespace {

// As long as waited is false, the status has no meaning and wait_error holds the reason.
struct ProbeOutput {
  bool waited = false;
  std::string wait_error;
  child_process::ExitStatus status;
  std::string out;
  std::string err;
};

asio::awaitable<ProbeOutput> collect_probe(std::shared_ptr<child_process::Child> child) {
  ProbeOutput p;
  asio::posix::stream_descriptor out = child->take_stdout();
  asio::posix::stream_descriptor err = child->take_stderr();
  // Both pipes are read together: ffprobe could fill one while only the other was being read, and
  // then never finish.
  auto both =
      child_process::read_to_end(std::move(out)) && child_process::read_to_end(std::move(err));
  std::tie(p.out, p.err) = co_await std::move(both);
  try {
    // Waiting comes after both pipes have reached their end, so the output is complete when the
    // status is taken.
    co_await child->exited();
    p.status = child->reap();
    p.waited = true;
  } catch (const boost::system::system_error& e) {
    p.wait_error = text::os_error(e.code().value());
  } catch (const std::system_error& e) {
    p.wait_error = text::os_error(e.code().value());
  }
  co_return p;
}

}  // namespace

asio::awaitable<ProbedVideo> probe_video(std::string file_path, std::string file_name,
                                         std::chrono::milliseconds bound) {
  ProbedVideo info;
  // Filled in before anything can fail, so a corrupted record still tells which file it is about.
  info.name = file_name;
  info.path = file_path;
  auto corrupted = [&info](std::string why) {
    info.corrupted = true;
    info.error_message = std::move(why);
  };
  try {
    check_ffmpeg_binary("ffprobe");
  } catch (const std::exception& e) {
    corrupted(e.what());
    co_return info;
  }
  KLOG_INFO("Probing video with ffprobe: {}", text::debug_quote(file_path));
  std::string local;
  try {
    // The resolved path goes to ffprobe only; the record keeps file_path as the caller sent it.
    local = ffmpeg_builder::local_media_path(file_path, "video");
  } catch (const std::exception& e) {
    corrupted(e.what());
    co_return info;
  }

  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<child_process::Child> child;
  try {
    child = child_process::Child::spawn(ex, {"ffprobe", "-v", "quiet", "-print_format", "json",
                                             "-show_format", "-show_streams", local});
  } catch (const std::system_error& e) {
    corrupted("Error executing ffprobe: " + text::os_error(e.code().value()));
    co_return info;
  }
  std::optional<ProbeOutput> done =
      co_await child_process::wait_bounded(child, collect_probe(child), bound);
  if (!done) {
    // The bound is in milliseconds and the message in seconds: 1500 becomes 1.5 before formatting.
    corrupted("ffprobe timed out after " +
              numfmt::short_form(static_cast<double>(bound.count()) / 1000.0) + " s");
    co_return info;
  }
  ProbeOutput& p = *done;
  if (!p.waited) {
    corrupted("Error executing ffprobe: " + p.wait_error);
    co_return info;
  }
  if (p.status.code() != 0) {
    std::string err = text::utf8_lossy(p.err);
    // With "-v quiet" ffprobe usually prints no reason, hence the general message for an empty
    // standard error.
    corrupted(err.empty() ? "Failed to read video file" : err);
    co_return info;
  }
  nlohmann::json parsed;
  try {
    // Made valid UTF-8 first, because the JSON parser throws on broken sequences and one odd byte
    // in a tag or file name would fail the whole probe.
    parsed = nlohmann::json::parse(text::utf8_lossy(p.out));
  } catch (const std::exception& e) {
    corrupted(std::string("Failed to parse ffprobe output: ") + e.what());
    co_return info;
  }
  // Valid JSON that is not an object leaves format, streams and frame rate unset without marking
  // the record corrupted.
  if (parsed.is_object()) {
    if (auto it = parsed.find("format"); it != parsed.end()) info.format = *it;
    // ffprobe names the file as it was given; the record keeps the path the caller sent.
    if (info.format && info.format->is_object()) {
      auto name = info.format->find("filename");
      // Replaced only on an exact match with the path given to ffprobe; any other name stays as
      // reported.
      if (name != info.format->end() && *name == local) *name = file_path;
    }
    if (auto it = parsed.find("streams"); it != parsed.end()) info.streams = *it;
  }
  if (info.streams) info.fps = first_video_fps(*info.streams);
  co_return info;
}

}  // namespace kestrune
