// The FFmpeg argument list of one job attempt: inputs, one filter graph, maps, duration,
// metadata, encoder and output, with fresh random variation on every call.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ffmpeg_builder.hpp"
#include "ffmpeg_builder/detail.hpp"
#include "init_log.hpp"
#include "numfmt.hpp"

namespace kestrune::ffmpeg_builder {

namespace {

using numfmt::short_form;

// -1 dBFS: the AAC encoder overshoots a limit of exactly full scale by a little.
constexpr const char* kPeakLimit = "0.891";

// The keys MP4 stores in its own atoms; any other key needs the metadata-keys form, or the
// muxer drops it without a word.
bool standard_mp4_key(std::string_view key) {
  static constexpr std::string_view keys[] = {
      "title",    "artist",      "album_artist",     "album",         "composer",   "date",
      "comment",  "genre",       "copyright",        "grouping",      "lyrics",     "description",
      "synopsis", "show",        "episode_id",       "network",       "keywords",   "track",
      "disc",     "compilation", "encoder",          "encoding_tool", "media_type", "hd_video",
      "rating",   "podcast",     "gapless_playback", "category"};
  return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

std::string join(const std::vector<std::string>& parts, char sep) {
  std::size_t size = parts.size();
  for (const auto& p : parts) size += p.size();
  std::string out;
  out.reserve(size);
  for (const auto& p : parts) {
    if (!out.empty()) out.push_back(sep);
    out += p;
  }
  return out;
}

std::string input_label(std::int64_t index, char kind) {
  return "[" + std::to_string(index) + ":" + kind + "]";
}

struct Overlay {
  std::string x, y;
};

Overlay watermark_place(const WatermarkOptions& w) {
  const std::string_view pos = w.watermarkPosition;
  if (pos == "custom") {
    const std::string fx = short_form(w.customX / 100), fy = short_form(w.customY / 100);
    return {"main_w*" + fx + "-overlay_w*" + fx, "main_h*" + fy + "-overlay_h*" + fy};
  }
  if (pos == "center") return {"(main_w-overlay_w)/2", "(main_h-overlay_h)/2"};
  if (pos == "top-left") return {"10", "10"};
  if (pos == "top-right") return {"main_w-overlay_w-10", "10"};
  if (pos == "bottom-left") return {"10", "main_h-overlay_h-10"};
  return {"main_w-overlay_w-10", "main_h-overlay_h-10"};
}

void append_metadata(const MetadataOptions& m, std::vector<std::string>& args) {
  if (m.metadataMode == "remove") {
    args.insert(args.end(), {"-map_metadata", "-1"});
    return;
  }
  if (m.metadataMode != "custom") return;  // FFmpeg copies the source's metadata
  args.insert(args.end(), {"-map_metadata", "-1"});
  bool own_keys = false;
  const auto add = [&](const std::string& key, const std::string& value) {
    args.push_back("-metadata");
    args.push_back(key + "=" + value);
    own_keys = own_keys || !standard_mp4_key(key);
  };
  if (m.customMetadata && m.customMetadata->is_object()) {
    // nlohmann's object keeps its keys in ascending byte order.
    for (const auto& [key, value] : m.customMetadata->items()) {
      if (!value.is_string()) continue;
      const auto& text = value.get_ref<const std::string&>();
      if (text.empty()) continue;
      add(key, text);
    }
  }
  if (m.customFields) {
    for (const auto& field : *m.customFields) {
      if (field.key.empty() || field.value.empty()) continue;
      add(field.key, field.value);
    }
  }
  // Other containers ignore the flag.
  if (own_keys) args.insert(args.end(), {"-movflags", "+use_metadata_tags"});
}

}  // namespace

std::vector<std::string> encoder_args(std::string_view encoder, std::optional<double> bit_rate) {
  std::vector<std::string> own;
  if (encoder == "h264_videotoolbox") {
    double n = bit_rate && std::isfinite(*bit_rate) && *bit_rate > 0 ? *bit_rate : 8'000'000.0;
    n = std::round(std::clamp(n, 2'000'000.0, 20'000'000.0));
    own = {"-b:v", std::to_string(static_cast<std::int64_t>(n))};
  } else if (encoder == "h264_nvenc") {
    own = {"-preset", "p4", "-rc", "vbr", "-cq", "23", "-b:v", "0"};
  } else if (encoder == "h264_qsv") {
    own = {"-global_quality", "23"};
  } else if (encoder == "h264_amf") {
    own = {"-quality", "balanced", "-rc", "cqp", "-qp_i", "23", "-qp_p", "23", "-qp_b", "23"};
  } else {
    return {};  // libx264 and anything unknown: FFmpeg's default encoder for the output
  }
  std::vector<std::string> out = {"-c:v", std::string(encoder)};
  out.insert(out.end(), own.begin(), own.end());
  out.insert(out.end(), {"-pix_fmt", "nv12"});
  return out;
}

BuiltArgs build_ffmpeg_args(const PrepareFFmpegRequest& request, std::string_view encoder) {
  const VideoInfo& src = request.video;
  const FFmpegOptions& opt = request.options;
  std::vector<std::string> args = {"-hide_banner", "-y"};
  std::vector<std::string> graph;

  // 1. The source: only its first video stream gives the size, upright as FFmpeg turns it.
  const detail::Picture picture = detail::source_picture(src);
  const std::int32_t width = picture.width, height = picture.height;
  // The size of the picture the video chain receives (the stack's when stacked).
  std::int32_t chain_width = width, chain_height = height;
  args.insert(args.end(), {"-i", local_media_path(src.path, "source")});
  std::string video_label = "0:v";
  std::int64_t next_input = 1;

  // 2. A second video beside or below the source, looped so it never ends first.
  const auto& concat = opt.videoConcatOptions;
  if (concat.enableConcat && concat.concatVideoPath) {
    args.insert(args.end(), {"-stream_loop", "-1", "-i",
                             local_media_path(*concat.concatVideoPath, "second video")});
    // Two videos of different frame rates leave the stack's rate unknown, and FFmpeg then
    // fills the output with thousands of duplicated frames: the stack runs at the source's.
    const std::string rate = short_form(detail::frame_rate(src.fps));
    // The second video, of any size and shape, is fitted into a box of the source's size,
    // so no picture changes shape and the stack's size is known to the zoom.
    graph.push_back("[0:v]" + (picture.prepare.empty() ? "setsar=1" : picture.prepare) + "[v0]");
    graph.push_back("[1:v]" + detail::fit_into(width, height) + "[v1]");
    if (concat.concatMode.value_or("horizontal") == "horizontal") {
      graph.push_back("[v0][v1]hstack=inputs=2,fps=" + rate + "[v]");
      chain_width = 2 * width;
    } else {
      graph.push_back("[v0][v1]vstack=inputs=2,fps=" + rate + "[v]");
      chain_height = 2 * height;
    }
    video_label = "[v]";
    next_input = 2;
  }

  // 3. Background music; a music path that fails is no reason to fail the job.
  const auto& audio = opt.audioOptions;
  std::optional<std::int64_t> music_input;
  if (audio.addBackgroundMusic && audio.musicFile) {
    try {
      std::string music = select_music_file(*audio.musicFile);
      args.insert(args.end(), {"-stream_loop", "-1", "-i", local_media_path(music, "music")});
      music_input = next_input++;
    } catch (const BuildError& e) {
      KLOG_WARN("Failed to select music file: {}", e.what());
    }
  }

  // 4. The watermark takes the next free input number (1, 2 or 3).
  const auto& mark = opt.watermarkOptions;
  std::optional<std::int64_t> mark_input;
  if (mark.mediaWatermark && mark.watermarkFile) {
    args.insert(args.end(),
                {"-stream_loop", "-1", "-i", local_media_path(*mark.watermarkFile, "watermark")});
    mark_input = next_input++;
  }

  // 5. Speed with at most two decimals; a draw that rounds to 1.00 changes nothing.
  const auto& sp = opt.videoSpeedOptions;
  double speed = 1;
  if (sp.adjustSpeed)
    speed = std::round(detail::draw_range(sp.speedMin, sp.speedMax, "speedMin", "speedMax") * 100) /
            100;
  const bool speed_changed = speed != 1;
  const double duration = src.format.duration / speed;
  if (!std::isfinite(duration))
    throw BuildError("The output duration is not a finite number (source duration " +
                     short_form(src.format.duration) + " s, speed " + short_form(speed) + ")");

  // 6.
  const bool has_audio = std::any_of(src.streams.begin(), src.streams.end(),
                                     [](const Stream& s) { return s.codec_type == "audio"; });

  // 7. Audio. The music is never sped up; the mix ends with the (shorter) source.
  if (music_input) {
    const double music_volume = random::uniform_real(audio.backgroundMusicVolumeMin / 100.0,
                                                     audio.backgroundMusicVolumeMax / 100.0);
    const std::string music_part =
        input_label(*music_input, 'a') + "volume=" + short_form(music_volume);
    // A volume above 100 % lifts loud passages past full scale, where they would clip:
    // a limiter then keeps the peaks just under it (its delay compensated).
    bool louder = music_volume > 1;
    const auto limited = [&] {
      return louder ? std::string(",alimiter=limit=") + kPeakLimit + ":level=0:latency=1"
                    : std::string();
    };
    if (has_audio) {
      std::string source_part = "[0:a]";
      if (audio.adjustVolume) {
        const double volume =
            random::uniform_real(audio.volumeLevelMin / 100.0, audio.volumeLevelMax / 100.0);
        louder = louder || volume > 1;
        source_part += "volume=" + short_form(volume);
        if (speed_changed) source_part += ",atempo=" + short_form(speed);
      } else {
        source_part += speed_changed ? "atempo=" + short_form(speed) : std::string("acopy");
      }
      graph.push_back(source_part + "[a0]");
      graph.push_back(music_part + "[a1]");
      graph.push_back("[a0][a1]amix=inputs=2:duration=shortest" + limited() + "[aout]");
    } else {
      // A silent source has no [0:a] to mix: the music alone is the sound track.
      graph.push_back(music_part + limited() + "[aout]");
    }
  } else if (speed_changed && has_audio) {
    graph.push_back("[0:a]atempo=" + short_form(speed) + "[aout]");
  }

  // 8. The video chain.
  std::vector<std::string> chain;
  if (video_label == "0:v" && !picture.prepare.empty()) chain.push_back(picture.prepare);
  if (speed_changed) chain.push_back("setpts=" + short_form(1 / speed) + "*PTS");
  if (opt.subtitleOptions.hardcodingSubtitle && src.subtitleInfo)
    chain.push_back(build_subtitles_filter(opt.subtitleOptions,
                                           local_media_path(src.subtitleInfo->path, "subtitle")));
  // The zoom crops what is drawn before it: with a zoom, the text is drawn after it, so the
  // text keeps its size and stays inside the frame.
  std::optional<std::string> text;
  if (opt.scrollingTextOptions.enable && opt.scrollingTextOptions.text)
    text = build_drawtext_filter(opt.scrollingTextOptions);
  const std::size_t text_at = chain.size();
  const auto& fx = opt.videoEffectsOptions;
  if (fx.videoFadeEffect) {
    const double limit = 0.25 * duration;
    const double fade_in = std::min(detail::draw_range(fx.fadeInDurationMin, fx.fadeInDurationMax,
                                                       "fadeInDurationMin", "fadeInDurationMax"),
                                    limit);
    const double fade_out =
        std::min(detail::draw_range(fx.fadeOutDurationMin, fx.fadeOutDurationMax,
                                    "fadeOutDurationMin", "fadeOutDurationMax"),
                 limit);
    if (fade_in > 0) chain.push_back("fade=in:st=0:d=" + short_form(fade_in));
    if (fade_out > 0)
      chain.push_back("fade=out:st=" + short_form(duration - fade_out) +
                      ":d=" + short_form(fade_out));
  }
  {
    const double brightness = random::uniform_real(-0.05, 0.05);
    const double contrast = random::uniform_real(0.95, 1.05);
    const double saturation = random::uniform_real(0.95, 1.05);
    chain.push_back("eq=brightness=" + short_form(brightness) +
                    ":contrast=" + short_form(contrast) + ":saturation=" + short_form(saturation));
  }
  if (opt.randomScalingOptions.enableRandomScaling) {
    if (auto zoom = build_zoompan_filter(opt.randomScalingOptions, chain_width, chain_height,
                                         duration, src.fps, speed)) {
      // zoompan counts frames, not time: a variable-rate source would drift, so it gets
      // frames at exactly the rate it numbers them with (the stack already runs steadily).
      if (video_label == "0:v" && !picture.steady_rate)
        chain.push_back("fps=" + numfmt::fixed(detail::frame_rate(src.fps) * speed, 3));
      chain.push_back(std::move(*zoom));
      if (text) chain.push_back(std::move(*text));
      text.reset();
    }
  }
  if (text) chain.insert(chain.begin() + static_cast<std::ptrdiff_t>(text_at), std::move(*text));
  {
    const std::string amount = short_form(random::uniform_real(1.0, 1.2));
    chain.push_back("unsharp=luma_msize_x=5:luma_msize_y=5:luma_amount=" + amount +
                    ":chroma_msize_x=5:chroma_msize_y=5:chroma_amount=" + amount);
  }
  chain.push_back("hqdn3d=1.5:" + short_form(random::uniform_real(4, 10)) + ":6:6");
  chain.push_back("noise=alls=" + short_form(random::uniform_real(1, 10)) + ":allf=t");
  if (video_label.front() != '[') video_label = "[" + video_label + "]";
  graph.push_back(video_label + join(chain, ',') + "[vout]");

  // 9. Watermark: scaled to a fraction of its own width, alpha times the opacity.
  std::string final_label = "[vout]";
  if (mark_input) {
    graph.push_back(input_label(*mark_input, 'v') + "scale=iw*" +
                    short_form(mark.watermarkSize / 100) + ":-1,format=rgba,colorchannelmixer=aa=" +
                    short_form(mark.watermarkOpacity) + "[watermark]");
    const Overlay at = watermark_place(mark);
    graph.push_back("[vout][watermark]overlay=" + at.x + ":" + at.y + "[final]");
    final_label = "[final]";
  }

  // 10. Graph and maps.
  args.insert(args.end(), {"-filter_complex", join(graph, ';'), "-map", final_label});
  const auto count = [&](std::string_view type) {
    return std::count_if(src.streams.begin(), src.streams.end(),
                         [&](const Stream& s) { return s.codec_type == type; });
  };
  if (music_input || (speed_changed && has_audio)) {
    args.insert(args.end(), {"-map", "[aout]"});
    if (const auto tracks = count("audio"); tracks > 1)
      KLOG_WARN("Only the first of the source's {} audio tracks is kept: the sound is {}", tracks,
                music_input ? "mixed with music" : "sped up or slowed down");
  } else if (has_audio) {
    args.insert(args.end(), {"-map", "0:a"});
  }

  // Subtitle streams cannot all go into MP4 (pictures cannot), and sped-up ones would be out
  // of time: they are left out, which the log says.
  if (const auto subs = count("subtitle"); subs > 0)
    KLOG_WARN("The source's {} subtitle stream(s) are not carried into the output", subs);

  // 11.-13.
  args.insert(args.end(), {"-t", numfmt::fixed(duration, 3)});
  append_metadata(opt.metadataOptions, args);
  std::vector<std::string> coding = encoder_args(encoder, src.format.bit_rate);
  // Left to itself, libx264 keeps a 4:4:4 or 10-bit source's format, which most players
  // refuse; the hardware encoders name their own format.
  if (std::find(coding.begin(), coding.end(), "-pix_fmt") == coding.end())
    coding.insert(coding.end(), {"-pix_fmt", "yuv420p"});
  for (auto& a : coding) args.push_back(std::move(a));
  args.push_back(local_media_path(request.outputPath, "output"));
  return BuiltArgs{std::move(args), duration};
}

}  // namespace kestrune::ffmpeg_builder
