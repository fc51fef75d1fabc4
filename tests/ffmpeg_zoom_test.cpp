// Random zoom segments: the derived values, placement with its tries and fallback, and the
// zoompan expressions with their fixed decimals.
#include <algorithm>
#include <cmath>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ffmpeg_builder.hpp"
#include "ffmpeg_test_util.hpp"

namespace kestrune::ffmpeg_builder {
namespace {
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fills the options positionally, with the leading true fixed, so the tests below vary only the
// segment count, the scale range and the segment length range in seconds.
RandomScalingOptions zoom(std::int32_t count, double scale_min, double scale_max, double dur_min,
                          double dur_max) {
  return {true, count, scale_min, scale_max, dur_min, dur_max};
}

// The search resumes one character after the start of the last match, not after its end, so
// overlapping matches would be counted separately.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The frames of every segment condition in the z expression, in order.
std::vector<std::pair<int, int>> conditions(const std::string& filter) {
  // The x and y expressions repeat the same conditions, so the text is cut where z ends. Without
  // the cut a filter with three segments would give nine pairs instead of three.
  const std::string z = filter.substr(0, filter.find("':x='"));
  // Static, so the pattern is compiled once although the tests call this function in loops.
  static const std::regex cond(R"(between\(on,([0-9]+),([0-9]+)\))");
  std::vector<std::pair<int, int>> out;
  for (auto it = std::sregex_iterator(z.begin(), z.end(), cond); it != std::sregex_iterator(); ++it)
    out.emplace_back(std::stoi((*it)[1]), std::stoi((*it)[2]));
  return out;
}

// Names the environment variable that selects a child case. The parent's run calls and the hook
// below must use the same name, or the child would not find its case.
constexpr const char* kChildVar = "KESTRUNE_ZOOM_LOG_CASE";

// Being initialised at namespace scope, this calls run_if_child before main. The case names must
// match those that FallbackWarningIsLoggedOncePerCall asks for.
[[maybe_unused]] const bool kIsChild = kestrune::testing::log_child::run_if_child(
    kChildVar, {{"fallback",
                 [] {
                   // Three segments that each need the whole video: two fallbacks, one warning.
                   auto f = build_zoompan_filter(zoom(3, 1, 1.3, 20, 20), 640, 360, 10, 30);
                   std::printf("%zu\n", f ? conditions(*f).size() : 0);
                 }},
                {"no_fallback", [] {
                   // Two 1 s segments have plenty of room in 60 s. The second call has reversed
                   // scales and gives no filter, so neither call has a reason to warn.
                   auto f = build_zoompan_filter(zoom(2, 1, 1.3, 1, 1), 640, 360, 60, 30);
                   auto g = build_zoompan_filter(zoom(3, 1.5, 1.2, 1, 2), 640, 360, 60, 30);
                   std::printf("%zu %d\n", f ? conditions(*f).size() : 0, g.has_value());
                 }}});

// Pins the exact text for one segment. The ramp divides by 89 - 30 = 59, numbers are rounded to
// four decimals (1.23456 becomes 1.2346), and a negative offset keeps its sign after the plus, as
// in "+-0.1235".
TEST(ZoompanFilter, ExampleExpression) {
  const std::vector<ZoomSegment> one = {{1.23456, -0.12345, 0.3, 30, 89}};
  EXPECT_EQ(format_zoompan_filter(one, 1920, 1080, 30),
            "zoompan=z='if(between(on,30,89),1+(1.2346-1)*((on-30)/59.0000),1)'"
            ":x='if(between(on,30,89),iw*((1-1/zoom)/2+-0.1235*(1-1/zoom)),0)'"
            ":y='if(between(on,30,89),ih*((1-1/zoom)/2+0.3000*(1-1/zoom)),0)'"
            ":d=1:s=1920x1080:fps=30.000");
}

// The first segment becomes the outer if and the next one takes its else branch; the innermost
// else holds the neutral value, 1 for z and 0 for x and y. The segment from 0 to 0 divides by 1,
// since its own length difference would be a division by zero.
TEST(ZoompanFilter, SegmentsNestInSortedOrder) {
  const std::vector<ZoomSegment> two = {{1.5, 0.4, -0.4, 0, 0}, {1, 0.00005, -0.00005, 7, 9}};
  EXPECT_EQ(format_zoompan_filter(two, 320, 240, 29.97),
            "zoompan=z='if(between(on,0,0),1+(1.5000-1)*((on-0)/1.0000),"
            "if(between(on,7,9),1+(1.0000-1)*((on-7)/2.0000),1))'"
            ":x='if(between(on,0,0),iw*((1-1/zoom)/2+0.4000*(1-1/zoom)),"
            "if(between(on,7,9),iw*((1-1/zoom)/2+0.0001*(1-1/zoom)),0))'"
            ":y='if(between(on,0,0),ih*((1-1/zoom)/2+-0.4000*(1-1/zoom)),"
            "if(between(on,7,9),ih*((1-1/zoom)/2+-0.0001*(1-1/zoom)),0))'"
            ":d=1:s=320x240:fps=29.970");
  // With nothing to nest, only the neutral values are left.
  EXPECT_EQ(format_zoompan_filter({}, 320, 240, 30),
            "zoompan=z='1':x='0':y='0':d=1:s=320x240:fps=30.000");
}

TEST(ZoompanFilter, DerivedValues) {
  struct Case {
    const char* name;
    RandomScalingOptions options;
    double duration;
    std::optional<double> fps;
    std::size_t segments;
    const char* fps_text;
  };
  const Case cases[] = {
      {"count 0 places one", zoom(0, 1, 1.3, 1, 2), 30, 30, 1, "fps=30.000"},
      {"count -3 places one", zoom(-3, 1, 1.3, 1, 2), 30, 30, 1, "fps=30.000"},
      {"fps absent is 30", zoom(2, 1, 1.3, 1, 2), 30, std::nullopt, 2, "fps=30.000"},
      {"fps 0.5 is 1", zoom(2, 1, 1.3, 1, 2), 30, 0.5, 2, "fps=1.000"},
      {"fps kept", zoom(2, 1, 1.3, 1, 2), 30, 24, 2, "fps=24.000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = build_zoompan_filter(c.options, 1280, 720, c.duration, c.fps);
    ASSERT_TRUE(f);
    EXPECT_EQ(conditions(*f).size(), c.segments);
    EXPECT_THAT(*f, ::testing::EndsWith(std::string(":d=1:s=1280x720:") + c.fps_text));
    // Works out the frame total independently of the builder: an absent rate counts as 30 and a
    // rate below 1 as 1. For 30 s, a rate of 0.5 gives 30 frames and a rate of 24 gives 720.
    const int total = static_cast<int>(std::round(std::max(c.fps.value_or(30), 1.0) * c.duration));
    for (auto [s, e] : conditions(*f)) {
      EXPECT_LE(0, s);
      EXPECT_LE(s, e);
      EXPECT_LT(e, total);
    }
  }
}

TEST(ZoompanFilter, SpeedScalesTheFrameTimeline) {
  // 10 s of output at 1.5x: zoompan writes 45 frames a second, 450 frames in all.
  for (int run = 0; run < 50; ++run) {
    const auto f = build_zoompan_filter(zoom(3, 1, 1.3, 2, 2), 640, 360, 10, 30, 1.5);
    ASSERT_TRUE(f);
    EXPECT_THAT(*f, ::testing::EndsWith(":fps=45.000"));
    for (auto [s, e] : conditions(*f)) {
      // Both ends are inclusive, so 90 frames span a difference of 89.
      EXPECT_EQ(e - s, 89) << s;  // 2 s at 45 frames a second
      EXPECT_LT(e, 450);
    }
  }
  // A negative speed gives no filter rather than an error.
  EXPECT_EQ(build_zoompan_filter(zoom(3, 1, 1.3, 2, 2), 640, 360, 10, 30, -1), std::nullopt);
}

// Both limits become 1, so the range shrinks to a single value and stays valid. That is why a
// filter is still built here.
TEST(ZoompanFilter, ScalesBelowOneAreRaisedToOne) {
  const auto f = build_zoompan_filter(zoom(3, 0.5, 0.8, 1, 2), 640, 360, 30, 30);
  ASSERT_TRUE(f);
  // The searched text occurs only in z, once per segment, so the count equals the number of
  // segments.
  EXPECT_EQ(count_of(*f, "1+(1.0000-1)*"), 3u);
}

TEST(ZoompanFilter, NoFilter) {
  struct Case {
    const char* name;
    RandomScalingOptions options;
    double duration;
    std::optional<double> fps;
  };
  // In the second case 0.5 is raised to 1, which is still below the minimum of 1.2, so the range
  // remains reversed.
  const Case cases[] = {
      {"reversed scales", zoom(3, 1.5, 1.2, 1, 2), 30, 30},
      {"reversed after raising", zoom(3, 1.2, 0.5, 1, 2), 30, 30},
      {"zero duration", zoom(3, 1, 1.3, 1, 2), 0, 30},
      {"negative duration", zoom(3, 1, 1.3, 1, 2), -4, 30},
      {"no frames", zoom(3, 1, 1.3, 1, 2), 0.01, 30},  // 0.3 frames rounds to 0
      {"infinite duration", zoom(3, 1, 1.3, 1, 2), std::numeric_limits<double>::infinity(), 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_zoompan_filter(c.options, 640, 360, c.duration, c.fps), std::nullopt);
  }
}

// Scales, segment lengths and the frame rate throw when not finite, while an infinite video
// duration just gives no filter, as NoFilter checks. The message names both fields of a pair and
// prints both values, even if only one is bad.
TEST(ZoompanFilter, NonFiniteInputsFailNamingThem) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    RandomScalingOptions options;
    std::optional<double> fps;
    const char* error;
  };
  const Case cases[] = {
      {zoom(3, std::nan(""), 1.3, 1, 2), 30,
       "scaleMin and scaleMax must be finite numbers (got NaN and 1.3)"},
      {zoom(3, 1, 1.3, 1, -inf), 30,
       "segmentDurationMin and segmentDurationMax must be finite numbers (got 1 and -inf)"},
      {zoom(3, 1, 1.3, 1, 2), inf, "fps must be a finite number (got inf)"},
  };
  for (const auto& c : cases) {
    try {
      build_zoompan_filter(c.options, 640, 360, 10, c.fps);
      // Records the failure without leaving the function, so the remaining cases still run.
      ADD_FAILURE() << "no error, expected " << c.error;
    } catch (const BuildError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(PlaceZoomSegments, FallbackWhenEverySegmentNeedsTheWholeVideo) {
  // D = 10 s at 30 fps, segments of 20 s: both are cut to 10 s, the second cannot fit.
  const ZoomPlacement p = place_zoom_segments(zoom(2, 1, 1.3, 20, 20), 10, 30, 300);
  EXPECT_TRUE(p.used_fallback);
  ASSERT_EQ(p.segments.size(), 2u);
  // The segment that cannot fit is kept, not dropped: it lands on the same frames as the first.
  // Ten seconds at 30 fps are 300 frames, numbered 0 to 299.
  for (const auto& s : p.segments) {
    EXPECT_EQ(s.start_frame, 0);
    EXPECT_EQ(s.end_frame, 299);
  }
  const std::string f = format_zoompan_filter(p.segments, 640, 360, 30);
  EXPECT_EQ(count_of(f, "between(on,0,299)"), 6u);  // twice in each of z, x and y
}

// The requested 0.05 s is raised to 0.1 s, which is 3 frames at 30 fps, so the inclusive ends
// differ by 2.
TEST(PlaceZoomSegments, ShortestSegmentIsATenthOfASecond) {
  const ZoomPlacement p = place_zoom_segments(zoom(4, 1, 1.3, 0.05, 0.05), 10, 30, 300);
  ASSERT_EQ(p.segments.size(), 4u);
  for (const auto& s : p.segments)
    EXPECT_EQ(s.end_frame - s.start_frame, 2) << s.start_frame;  // 3 frames
}

TEST(PlaceZoomSegments, OneFrameSegmentsUseRampOne) {
  // At 5 fps a 0.1 s segment rounds to 1 frame (0.5 rounds away from zero: 1).
  const ZoomPlacement p = place_zoom_segments(zoom(1, 1.2, 1.2, 0.1, 0.1), 10, 5, 50);
  ASSERT_EQ(p.segments.size(), 1u);
  const auto& s = p.segments[0];
  // One frame means equal ends, so end minus start is 0 and the formatter must put 1.0000 in the
  // divisor.
  EXPECT_EQ(s.start_frame, s.end_frame);
  EXPECT_THAT(format_zoompan_filter(p.segments, 640, 360, 5),
              HasSubstr("1+(1.2000-1)*((on-" + std::to_string(s.start_frame) + ")/1.0000)"));
}

// Placement is random, so the rules are checked over 200 draws. Lengths of 1 to 3 s at 30 fps give
// 30 to 90 frames, and 40 s give frames 0 to 1199.
TEST(PlaceZoomSegments, InvariantsOverManyDraws) {
  const RandomScalingOptions o = zoom(10, 1.05, 1.4, 1, 3);
  for (int run = 0; run < 200; ++run) {
    const ZoomPlacement p = place_zoom_segments(o, 40, 30, 1200);
    ASSERT_FALSE(p.segments.empty());
    EXPECT_LE(p.segments.size(), 10u);
    for (std::size_t i = 0; i < p.segments.size(); ++i) {
      const auto& s = p.segments[i];
      EXPECT_GE(s.scale, 1.05);
      EXPECT_LE(s.scale, 1.4);
      EXPECT_GE(s.x_offset, -0.4);
      EXPECT_LE(s.x_offset, 0.4);
      EXPECT_GE(s.y_offset, -0.4);
      EXPECT_LE(s.y_offset, 0.4);
      EXPECT_GE(s.start_frame, 0);
      EXPECT_LE(s.end_frame, 1199);
      const int frames = s.end_frame - s.start_frame + 1;
      EXPECT_GE(frames, 30);
      EXPECT_LE(frames, 90);
      if (i == 0) continue;
      // The order by start frame must hold even when the fallback was used, because the formatter
      // nests segments in the order it gets them.
      EXPECT_LE(p.segments[i - 1].start_frame, s.start_frame);
      // Without the fallback no two segments share a frame.
      if (!p.used_fallback) {
        EXPECT_LT(p.segments[i - 1].end_frame, s.start_frame);
      }
    }
  }
}

TEST(PlaceZoomSegments, LastFrameIsNeverPassed) {
  // The end is cut to the last frame; starts beyond it fail their try.
  for (int run = 0; run < 200; ++run) {
    // Three segments of at least 15 frames need 45, but the video has only 30, so this setting
    // pushes placement against the end of the video.
    const ZoomPlacement p = place_zoom_segments(zoom(3, 1, 1.3, 0.5, 1), 1, 30, 30);
    for (const auto& s : p.segments) {
      EXPECT_LT(s.start_frame, 30);
      EXPECT_LE(s.end_frame, 29);
    }
  }
}

TEST(ZoompanFilter, FallbackWarningIsLoggedOncePerCall) {
  namespace lc = kestrune::testing::log_child;
  // The case runs in a process of its own, which lets the test read its exit status, output and
  // warnings separately from those of the test run.
  auto r = lc::run(kChildVar, "fallback");
  EXPECT_EQ(r.status, 0);
  // All three segments are in the filter although two of them used the fallback.
  EXPECT_EQ(r.out, "3\n");
  EXPECT_EQ(r.warnings, (std::vector<std::string>{
                            "Random scaling segment placement used fallback positions after max "
                            "attempts."}));
  r = lc::run(kChildVar, "no_fallback");
  EXPECT_EQ(r.status, 0);
  // Two segments from the first call, and 0 because the second returned no filter.
  EXPECT_EQ(r.out, "2 0\n");
  EXPECT_TRUE(r.warnings.empty()) << ::testing::PrintToString(r.warnings);
}

}  // namespace
}  // namespace kestrune::ffmpeg_builder
