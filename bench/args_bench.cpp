// Building one job's argument list with every option on: music as a file (one stat), a
// watermark, a second video, subtitles, scrolling text, fades, custom metadata, speed and
// ten zoom segments.
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "ffmpeg_builder.hpp"
#include "platform/platform.hpp"

namespace {
using namespace kestrune::ffmpeg_builder;

// Fills one fixed job request and times how build_ffmpeg_args turns it into an argument list. The
// request is built once, before the timed loop, and each call receives the same constant object,
// so its construction stays out of the figure. The option records are filled by position, so
// reordering their members could move these values to other fields without a compile error.
PrepareFFmpegRequest every_option_on() {
  PrepareFFmpegRequest r;
  r.video.path = "/home/u/.local/share/com.kestrune.app/SrcVideos/holiday_clip.mp4";
  Stream video, audio;
  video.codec_type = "video";
  // Coded and display sizes get the same value, so they agree in this job.
  video.coded_width = video.width = 1920;
  video.coded_height = video.height = 1080;
  audio.codec_type = "audio";
  r.video.streams = {video, audio};
  r.video.format = {34.133333, 3'010'687};
  r.video.fps = 30;
  r.video.subtitleInfo = SubtitleInfo{"/home/u/Videos/holiday_clip.srt"};
  r.outputPath = "/home/u/.local/share/com.kestrune.app/OutputVideos/holiday_clip_3.mp4";
  auto& o = r.options;
  o.videoConcatOptions = {true, "/home/u/Videos/concat/b-roll.mp4", "horizontal"};
  o.audioOptions = {true, "/proc/self/exe", true, 85, 120, 20, 45};  // any existing file
  o.watermarkOptions = {true, "/home/u/Pictures/logo.png", 12, "custom", 80, 10, 0.8};
  o.subtitleOptions = {true, 24, "#FFFFFF"};
  o.scrollingTextOptions = {true,   "Summer sale: 50% off, today only!",
                            36,     "#FFEE00",
                            true,   "#000000",
                            0.5,    true,
                            "left", 1,
                            3};
  o.videoEffectsOptions = {true, 0.5, 1.8, 1, 2.2};
  o.metadataOptions = {"custom",
                       nlohmann::json{{"title", "Holiday"}, {"artist", "Me"}, {"comment", "x"}},
                       std::vector<CustomField>{{"album", "2024"}, {"genre", "travel"}}};
  o.videoSpeedOptions = {true, 0.9, 1.15};
  o.randomScalingOptions = {true, 10, 1.0, 1.3, 1.0, 3.0};
  return r;
}

void BM_BuildFfmpegArgsEveryOptionOn(benchmark::State& state) {
  // The scrolling text is dereferenced just below, so the request has to keep one set.
  const PrepareFFmpegRequest r = every_option_on();
  // The font lookup happens once per text.
  benchmark::DoNotOptimize(kestrune::platform::font_file_for(*r.options.scrollingTextOptions.text));
  for (auto _ : state) {
    // The result is created and destroyed inside the loop, so freeing its memory counts towards
    // the time.
    BuiltArgs built = build_ffmpeg_args(r, "h264_videotoolbox");
    benchmark::DoNotOptimize(built);
  }
}
// The fifteen repetitions are reduced to aggregates such as mean and median, in console and file
// output alike.
BENCHMARK(BM_BuildFfmpegArgsEveryOptionOn)->Repetitions(15)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
