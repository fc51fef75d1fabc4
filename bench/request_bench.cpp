// Reading one job request in the shape the page sends it: the probed video record with all
// of ffprobe's keys, every option group present, moved slider values as texts.
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "ffmpeg_builder.hpp"

namespace {

// Times the conversion of a job request from JSON into the typed request, once from an already
// parsed tree and once from the text. Both benchmarks use this one constant, so the gap between
// their figures is roughly the cost of parsing the text and freeing the tree. Numbers appear both
// as JSON numbers and as quoted texts, which takes the reader through both forms. The raw string
// needs its json delimiter: the text holds a closing parenthesis followed by a quote, after
// "Advanced Audio Coding", and that pair would end a plain raw string early.
const std::string kPageRequest = R"json({
  "video": {
    "name": "holiday_clip.mp4", "path": "/home/u/.local/share/app/SrcVideos/holiday_clip.mp4",
    "url": "media://localhost/home/u/.local/share/app/SrcVideos/holiday_clip.mp4",
    "corrupted": false, "error_message": null, "fps": 30,
    "format": {"filename": "/home/u/.local/share/app/SrcVideos/holiday_clip.mp4",
               "nb_streams": 2, "nb_programs": 0, "format_name": "mov,mp4,m4a,3gp,3g2,mj2",
               "format_long_name": "QuickTime / MOV", "start_time": "0.000000",
               "duration": "34.133333", "size": "12845601", "bit_rate": "3010687",
               "probe_score": 100,
               "tags": {"major_brand": "isom", "minor_version": "512",
                        "compatible_brands": "isomiso2avc1mp41", "title": "Holiday",
                        "encoder": "Lavf59.27.100", "comment": "first day"}},
    "streams": [
      {"index": 0, "codec_name": "h264", "codec_long_name": "H.264 / AVC / MPEG-4 AVC",
       "profile": "High", "codec_type": "video", "codec_tag_string": "avc1",
       "codec_tag": "0x31637661", "width": 1920, "height": 1080, "coded_width": 1920,
       "coded_height": 1080, "closed_captions": 0, "film_grain": 0, "has_b_frames": 2,
       "sample_aspect_ratio": "1:1", "display_aspect_ratio": "16:9", "pix_fmt": "yuv420p",
       "level": 40, "chroma_location": "left", "field_order": "progressive", "refs": 1,
       "is_avc": "true", "nal_length_size": "4", "id": "0x1", "r_frame_rate": "30/1",
       "avg_frame_rate": "30/1", "time_base": "1/15360", "start_pts": 0,
       "start_time": "0.000000", "duration_ts": 524288, "duration": "34.133333",
       "bit_rate": "2875000", "bits_per_raw_sample": "8", "nb_frames": "1024",
       "extradata_size": 48,
       "disposition": {"default": 1, "dub": 0, "original": 0, "comment": 0, "lyrics": 0},
       "tags": {"language": "und", "handler_name": "VideoHandler", "vendor_id": "[0][0][0][0]"}},
      {"index": 1, "codec_name": "aac", "codec_long_name": "AAC (Advanced Audio Coding)",
       "profile": "LC", "codec_type": "audio", "codec_tag_string": "mp4a",
       "codec_tag": "0x6134706d", "sample_fmt": "fltp", "sample_rate": "48000", "channels": 2,
       "channel_layout": "stereo", "bits_per_sample": 0, "id": "0x2", "r_frame_rate": "0/0",
       "avg_frame_rate": "0/0", "time_base": "1/48000", "start_pts": 0,
       "start_time": "0.000000", "duration_ts": 1638400, "duration": "34.133333",
       "bit_rate": "128000", "nb_frames": "1601", "extradata_size": 5,
       "disposition": {"default": 1, "dub": 0, "original": 0, "comment": 0, "lyrics": 0},
       "tags": {"language": "und", "handler_name": "SoundHandler", "vendor_id": "[0][0][0][0]"}}
    ]
  },
  "isPreview": false,
  "outputPath": "/home/u/.local/share/app/OutputVideos/holiday_clip_3.mp4",
  "encoder": "auto",
  "options": {
    "videoEffectsOptions": {"videoFadeEffect": true, "fadeInDurationMin": "0.5",
                            "fadeInDurationMax": "1.8", "fadeOutDurationMin": "1",
                            "fadeOutDurationMax": "2.2"},
    "videoSpeedOptions": {"adjustSpeed": true, "speedMin": "0.9", "speedMax": "1.15"},
    "audioOptions": {"adjustVolume": true, "volumeLevelMin": "85", "volumeLevelMax": "120",
                     "addBackgroundMusic": true, "musicFile": "/home/u/Music/background",
                     "backgroundMusicVolumeMin": "20", "backgroundMusicVolumeMax": "45"},
    "scrollingTextOptions": {"enable": true, "text": "Subscribe for more!", "fontSize": "36",
                             "fontColor": "#ffcc00", "enableBackground": true,
                             "backgroundColor": "#101010", "backgroundOpacity": "0.6",
                             "scrolling": true, "scrollDirection": "left",
                             "scrollSpeedMin": "1", "scrollSpeedMax": "4"},
    "metadataOptions": {"metadataMode": "custom",
                        "customMetadata": {"title": "Holiday", "comment": "first day",
                                           "encoder": "Lavf59.27.100"},
                        "customFields": [{"key": "artist", "value": "Me"},
                                         {"key": "album", "value": "Summer"}]},
    "videoConcatOptions": {"enableConcat": true, "concatMode": "vertical",
                           "concatVideoPath": "/home/u/Videos/outro/outro_2.mp4"},
    "watermarkOptions": {"mediaWatermark": true, "watermarkFile": "/home/u/Pictures/logo.png",
                         "watermarkSize": "15", "watermarkPosition": "custom",
                         "customX": "12.5", "customY": "80", "watermarkOpacity": "0.75"},
    "randomScalingOptions": {"enableRandomScaling": true, "segmentCount": "4",
                             "scaleMin": "1.05", "scaleMax": "1.45",
                             "segmentDurationMin": "1.2", "segmentDurationMax": "2.5"}
  }
})json";

// The reading itself, on the parsed value (what execute_ffmpeg hands to the reader).
// Target: median under 20 us.
void BM_ReadRequest(benchmark::State& state) {
  // Parsing happens once, before the timed loop, so neither building nor freeing the tree is
  // measured here. The value is const, so each iteration reads the same tree. Malformed text would
  // make parse throw, and with no handler here that ends the program.
  const nlohmann::json value = nlohmann::json::parse(kPageRequest);
  for (auto _ : state) {
    // The reader reports a request it can't accept by throwing RequestError. Nothing catches it in
    // this benchmark, so changing the sample to something the reader refuses stops the whole run
    // instead of giving a misleadingly short time.
    auto request = kestrune::ffmpeg_builder::read_request(value);
    // Marks the result as used, so the compiler can't drop the conversion as dead work. The
    // request is destroyed at the end of each pass, inside the timed region.
    benchmark::DoNotOptimize(request);
  }
}
// The console shows just the aggregates of the ten repetitions, and the median among them is the
// figure to hold against the target. A results file, if one is requested, still receives the
// single repetitions.
BENCHMARK(BM_ReadRequest)->Repetitions(10)->DisplayAggregatesOnly(true);

// For scale: the text parse that comes first in the command, plus the reading.
void BM_ParseAndReadRequest(benchmark::State& state) {
  for (auto _ : state) {
    // The parsed tree is a temporary that dies at the end of this statement, so freeing it is
    // timed here, unlike in BM_ReadRequest. It also means that the request has to own its texts:
    // views into the tree would dangle by the next line.
    auto request = kestrune::ffmpeg_builder::read_request(nlohmann::json::parse(kPageRequest));
    benchmark::DoNotOptimize(request);
  }
}
// Keep the repetitions and reporting the same as for BM_ReadRequest, so that the two medians can
// be compared directly.
BENCHMARK(BM_ParseAndReadRequest)->Repetitions(10)->DisplayAggregatesOnly(true);

}  // namespace

// Defines main, which has to be at global scope and so comes after the unnamed namespace is
// closed. It reads the benchmark flags and runs what was registered above.
BENCHMARK_MAIN();
