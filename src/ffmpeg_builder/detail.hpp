// Helpers shared by the builder's files; not part of the module's interface.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "ffmpeg_builder.hpp"
#include "numfmt.hpp"

namespace kestrune::ffmpeg_builder::detail {

// Nearest integer, halves away from zero, saturated to 32 bits; NaN gives 0.
inline std::int32_t round_to_i32(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

// The request's ranges arrive unchecked; a non-finite bound would make every draw
// meaningless, so the job fails with the names of the options.
inline void require_finite(double lo, double hi, std::string_view lo_name,
                           std::string_view hi_name) {
  if (std::isfinite(lo) && std::isfinite(hi)) return;
  throw BuildError(std::string(lo_name) + " and " + std::string(hi_name) +
                   " must be finite numbers (got " + numfmt::short_form(lo) + " and " +
                   numfmt::short_form(hi) + ")");
}

// A draw from a request range: both bounds finite, reversed bounds swapped.
inline double draw_range(double lo, double hi, std::string_view lo_name, std::string_view hi_name) {
  require_finite(lo, hi, lo_name, hi_name);
  return random::uniform_real(lo, hi);
}

// The source's frame rate as the graph uses it: at least 1, 30 when the probe gave none.
inline double frame_rate(std::optional<double> fps) {
  if (!fps) return 30;
  if (!std::isfinite(*fps))
    throw BuildError("fps must be a finite number (got " + numfmt::short_form(*fps) + ")");
  return std::max(*fps, 1.0);
}

// The source's picture as the filters see it. FFmpeg hands the graph the frames already
// turned upright (a 90 degree display rotation swaps width and height); they are made of
// square pixels and an even size here, because every later size (zoom, the stack) is taken
// from this one and an encoder for 4:2:0 refuses odd sizes.
struct Picture {
  std::int32_t width = 0, height = 0;
  std::string prepare;       // filters that give the frames that size; empty when they have it
  bool steady_rate = false;  // the probe saw one frame rate throughout
};

// Throws BuildError "No video stream found", "No width" or "No height".
Picture source_picture(const VideoInfo& video);

// The filters that fit any second video into a w x h box keeping its shape, centred on
// black, in square pixels.
std::string fit_into(std::int32_t w, std::int32_t h);

}  // namespace kestrune::ffmpeg_builder::detail
