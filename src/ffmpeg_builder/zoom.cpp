// Random zoom segments: short stretches that zoom in slowly towards a shifted point, placed
// on the output's frame timeline without overlapping, written as one zoompan filter.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "ffmpeg_builder.hpp"
#include "ffmpeg_builder/detail.hpp"
#include "init_log.hpp"
#include "numfmt.hpp"

namespace kestrune::ffmpeg_builder {

namespace {

struct Derived {
  std::int32_t count;  // segments wanted
  double scale_min, scale_max;
  double dur_min, dur_max;  // seconds, within the output
  // The latest start, in seconds, from which a segment of dur_min still ends inside the output.
  double fallback_room;
};

// The order matters: dur_max is raised to the already clamped dur_min, so a swapped pair gives an
// empty range, not an inverted one. Asked for 5 to 2 seconds in a 3-second output, both become 3.
// Scales are only raised to 1 here; build_zoompan_filter turns a swapped pair away.
Derived derive(const RandomScalingOptions& o, double duration) {
  Derived d{};
  d.count = std::max(o.segmentCount, 1);
  d.scale_min = std::max(o.scaleMin, 1.0);
  d.scale_max = std::max(o.scaleMax, 1.0);
  d.dur_min = std::min(std::max(o.segmentDurationMin, 0.1), duration);
  d.dur_max = std::min(std::max(o.segmentDurationMax, d.dur_min), duration);
  d.fallback_room = std::max(duration - d.dur_min, 0.0);
  return d;
}

double draw_start(double room) {
  return room > 0 ? random::uniform_real(0, room) : 0;
}

// Last frame of a segment that starts at `s` and lasts `seconds`, at least one frame long
// and never past the video's last frame.
std::int32_t end_frame(std::int32_t s, double seconds, double fps, std::int32_t total) {
  // Both ends count, hence the - 1: from frame 30, 2 seconds at 25 fps are 50 frames, 30 to 79.
  // The sum is taken in 64 bits so that it cannot overflow.
  const std::int64_t k = std::max<std::int32_t>(detail::round_to_i32(seconds * fps), 1);
  return static_cast<std::int32_t>(std::min<std::int64_t>(s + k - 1, total - 1));
}

void draw_look(const Derived& d, ZoomSegment& seg) {
  seg.scale = random::uniform_real(d.scale_min, d.scale_max);
  // The filter adds the offset to 0.5 and multiplies by the free share 1-1/zoom, so within 0.4
  // either way the window stays between 0.1 and 0.9 of its play and inside the picture.
  seg.x_offset = random::uniform_real(-0.4, 0.4);
  seg.y_offset = random::uniform_real(-0.4, 0.4);
}

}  // namespace

// Each wanted segment gets ten tries per segment asked for, so 3 segments have 30 tries each. The
// result can hold fewer than wanted, since a start beyond the last frame is dropped.
ZoomPlacement place_zoom_segments(const RandomScalingOptions& options, double duration, double fps,
                                  std::int32_t total) {
  const Derived d = derive(options, duration);
  ZoomPlacement out;
  auto& placed = out.segments;
  const std::int64_t tries = std::int64_t{10} * d.count;

  for (std::int32_t i = 0; i < d.count; ++i) {
    bool done = false;
    for (std::int64_t attempt = 0; attempt < tries && !done; ++attempt) {
      const double dur =
          d.dur_max > d.dur_min ? random::uniform_real(d.dur_min, d.dur_max) : d.dur_min;
      const double t = draw_start(std::max(duration - dur, 0.0));
      ZoomSegment seg;
      seg.start_frame = detail::round_to_i32(t * fps);
      // Rounding can reach total; end_frame would then return an end before the start.
      if (seg.start_frame >= total) continue;
      seg.end_frame = end_frame(seg.start_frame, dur, fps, total);
      draw_look(d, seg);
      // Ends are inclusive, so 10 to 20 clashes with 20 to 30 but not with 21 to 30.
      const bool overlaps = std::any_of(placed.begin(), placed.end(), [&](const ZoomSegment& p) {
        return p.start_frame <= seg.end_frame && p.end_frame >= seg.start_frame;
      });
      if (overlaps) continue;
      placed.push_back(seg);
      done = true;
    }
    if (done) continue;

    // Every try overlapped: place it anyway (the earlier segment wins where they meet).
    ZoomSegment seg;
    seg.start_frame = detail::round_to_i32(draw_start(d.fallback_room) * fps);
    if (seg.start_frame >= total) continue;
    seg.end_frame = end_frame(seg.start_frame, d.dur_min, fps, total);
    draw_look(d, seg);
    placed.push_back(seg);
    out.used_fallback = true;
  }

  // The order decides what is seen: format_zoompan_filter takes the first segment that holds a
  // frame. With 10 to 50 and 30 to 70, the second shows from frame 51, already 21/40 into its
  // ramp.
  std::stable_sort(placed.begin(), placed.end(), [](const ZoomSegment& a, const ZoomSegment& b) {
    return a.start_frame < b.start_frame;
  });
  if (out.used_fallback)
    KLOG_WARN("Random scaling segment placement used fallback positions after max attempts.");
  return out;
}

// Each segment opens an if( whose else branch is the next segment, and the innermost else is the
// unzoomed picture. One closing parenthesis is therefore owed for each segment.
std::string format_zoompan_filter(const std::vector<ZoomSegment>& segments, std::int32_t w,
                                  std::int32_t h, double fps) {
  std::string z = "z='", x = "x='", y = "y='";
  for (const auto& seg : segments) {
    const std::string s = std::to_string(seg.start_frame);
    const std::string cond = "if(between(on," + s + "," + std::to_string(seg.end_frame) + "),";
    // At least 1, as a one-frame segment would divide by zero. Scale 1.5 over frames 10 to 50
    // gives 1+0.5*(20/40) = 1.25 at frame 30.
    const double ramp = std::max(seg.end_frame - seg.start_frame, 1);
    z += fmt::format("{}1+({}-1)*((on-{})/{}),", cond, numfmt::fixed(seg.scale, 4), s,
                     numfmt::fixed(ramp, 4));
    // A negative offset keeps its sign after the template's "+", giving "+-0.1234".
    x += cond + "iw*((1-1/zoom)/2+" + numfmt::fixed(seg.x_offset, 4) + "*(1-1/zoom)),";
    y += cond + "ih*((1-1/zoom)/2+" + numfmt::fixed(seg.y_offset, 4) + "*(1-1/zoom)),";
  }
  const std::string closing(segments.size(), ')');
  z += "1" + closing + "'";
  x += "0" + closing + "'";
  y += "0" + closing + "'";
  return "zoompan=" + z + ":" + x + ":" + y + ":d=1:s=" + std::to_string(w) + "x" +
         std::to_string(h) + ":fps=" + numfmt::fixed(fps, 3);
}

std::optional<std::string> build_zoompan_filter(const RandomScalingOptions& options, std::int32_t w,
                                                std::int32_t h, double duration,
                                                std::optional<double> fps, double speed) {
  detail::require_finite(options.scaleMin, options.scaleMax, "scaleMin", "scaleMax");
  detail::require_finite(options.segmentDurationMin, options.segmentDurationMax,
                         "segmentDurationMin", "segmentDurationMax");
  const double rate = detail::frame_rate(fps) * speed;

  const Derived d = derive(options, duration);
  const std::int32_t total = detail::round_to_i32(rate * duration);
  // Written as !(x > 0) so that NaN is refused too.
  if (d.scale_max < d.scale_min || !(duration > 0) || !std::isfinite(duration) || !(rate > 0) ||
      total <= 0)
    return std::nullopt;

  const ZoomPlacement placement = place_zoom_segments(options, duration, rate, total);
  if (placement.segments.empty()) return std::nullopt;
  return format_zoompan_filter(placement.segments, w, h, rate);
}

}  // namespace kestrune::ffmpeg_builder
