// The size and shape of the source's picture as the filter graph receives it, and the
// filters that keep every picture of the graph in its own shape.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "ffmpeg_builder.hpp"
#include "ffmpeg_builder/detail.hpp"

namespace kestrune::ffmpeg_builder::detail {

namespace {

// The decoded frame size: width/height, else the coded size; 0 counts as unknown (MPEG-2
// and others report a coded size of 0).
std::optional<std::int32_t> known(std::optional<std::int32_t> frame,
                                  std::optional<std::int32_t> coded) {
  if (frame && *frame > 0) return frame;
  if (coded && *coded > 0) return coded;
  return std::nullopt;
}

// "N:M" with both parts above 0, else 1 (ffprobe writes "0:1" or "N/A" for unknown).
double pixel_shape(const std::optional<std::string>& sar) {
  if (!sar) return 1;
  const std::string_view s = *sar;
  const auto colon = s.find(':');
  if (colon == std::string_view::npos) return 1;
  long long n = 0, m = 0;
  const auto a = std::from_chars(s.data(), s.data() + colon, n);
  const auto b = std::from_chars(s.data() + colon + 1, s.data() + s.size(), m);
  if (a.ec != std::errc() || a.ptr != s.data() + colon || b.ec != std::errc() ||
      b.ptr != s.data() + s.size() || n <= 0 || m <= 0)
    return 1;
  return static_cast<double>(n) / static_cast<double>(m);
}

std::int32_t even(double v) {
  const double r = std::max(std::floor(v / 2) * 2, 2.0);
  return r >= 2147483646.0 ? 2147483646 : static_cast<std::int32_t>(r);
}

}  // namespace

Picture source_picture(const VideoInfo& video) {
  const auto s = std::find_if(video.streams.begin(), video.streams.end(),
                              [](const Stream& st) { return st.codec_type == "video"; });
  if (s == video.streams.end()) throw BuildError("No video stream found");
  const auto w = known(s->width, s->coded_width);
  if (!w) throw BuildError("No width");
  const auto h = known(s->height, s->coded_height);
  if (!h) throw BuildError("No height");

  double width = *w, height = *h, shape = pixel_shape(s->sample_aspect_ratio);
  // FFmpeg turns the frames by the nearest quarter turn; an odd one swaps the sides and,
  // with them, the pixel shape.
  const double quarters = s->rotation ? std::round(*s->rotation / 90) : 0;
  if (std::fmod(std::fabs(quarters), 2) == 1) {
    std::swap(width, height);
    shape = 1 / shape;
  }
  const double shown = width * shape;  // in square pixels
  Picture p;
  p.steady_rate = s->avg_frame_rate && s->r_frame_rate && *s->avg_frame_rate == *s->r_frame_rate;
  p.width = even(std::round(shown));
  p.height = even(height);
  // Interlaced frames hold two moments, one in each set of rows: left as they are, every
  // moving edge comes out combed. Only frames flagged interlaced are touched.
  const std::string order = s->field_order.value_or("");
  if (order == "tt" || order == "bb" || order == "tb" || order == "bt")
    p.prepare = "yadif=deint=interlaced";
  const auto add = [&](const std::string& f) { p.prepare += (p.prepare.empty() ? "" : ",") + f; };
  if (shape != 1) {
    add("scale=" + std::to_string(p.width) + ":" + std::to_string(p.height) + ",setsar=1");
  } else if (p.width != width || p.height != height) {
    // One odd row or column is cut off: nothing is resampled.
    add("crop=" + std::to_string(p.width) + ":" + std::to_string(p.height) + ":0:0");
  }
  return p;
}

std::string fit_into(std::int32_t w, std::int32_t h) {
  // scale's dar is the input's displayed shape (width / height × its pixel shape); sides are
  // kept even so that the padding centres on whole chroma samples.
  const std::string W = std::to_string(w), H = std::to_string(h);
  return "scale='max(2,min(" + W + ",trunc(" + H + "*dar/2)*2))':'max(2,min(" + H + ",trunc(" + W +
         "/dar/2)*2))',setsar=1,pad=" + W + ":" + H + ":(ow-iw)/2:(oh-ih)/2";
}

}  // namespace kestrune::ffmpeg_builder::detail
