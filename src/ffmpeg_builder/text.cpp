// The two filters that write text into the picture: drawtext (the user's line, placed or
// scrolling) and subtitles (the source's subtitle file with a fixed style).
//
// Both end up inside the one -filter_complex argument, which FFmpeg reads on two levels:
// the graph level takes '…' literally (no escapes inside) and a backslash outside quotes;
// the option level then splits at ':' and takes a backslash as "next character literal".
#include <cstdint>
#include <string>
#include <string_view>

#include "ffmpeg_builder.hpp"
#include "init_log.hpp"
#include "numfmt.hpp"
#include "platform/platform.hpp"

namespace kestrune::ffmpeg_builder {

namespace {

// A quote inside '…' cannot be escaped: close the quotes, give the graph level an escaped
// quote, reopen. Preceded by the option level's backslash this reads back as one quote.
constexpr std::string_view kQuotedQuote = "\\'\\''";

// The picture size at which the drawn text has the size the user typed.
constexpr int kReferenceLines = 720;

// For a value between single quotes that the option level unescapes (paths, styles).
std::string escape_quoted_value(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == ':') {
      out += "\\:";
    } else if (c == '\'') {
      out += kQuotedQuote;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// For a value written without quotes (colours): escaped for the option level, then for the
// graph level, so that a malformed value cannot split the filter or the graph. Well-formed
// colours contain none of these characters and pass unchanged.
std::string escape_bare_value(std::string_view s) {
  std::string option_level;
  for (char c : s) {
    if (c == '\\' || c == '\'' || c == ':') option_level.push_back('\\');
    option_level.push_back(c);
  }
  std::string out;
  for (char c : option_level) {
    if (c == '\\' || c == '\'' || c == '[' || c == ']' || c == ',' || c == ';') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string_view strip_hashes(std::string_view s) {
  while (!s.empty() && s.front() == '#') s.remove_prefix(1);
  return s;
}

// A fraction 0.10 to 0.80 of the frame, written after "0.".
std::string place() {
  return std::to_string(random::uniform_int(10, 80));
}

// The user's size is meant for a 720-line picture; a larger picture (its shorter side, so
// that a portrait video is not taken for a 4K one) gets it scaled up so the text looks the
// same, a smaller one keeps it as given.
std::string font_size(std::int32_t size) {
  return std::to_string(size) + "*max(1\\,min(w\\,h)/" + std::to_string(kReferenceLines) + ")";
}

// A coordinate that keeps the text inside the frame: the drawn place (10 % to 80 % of the
// width or height) moved back so the text's far edge stays in, and to 0 when the text is
// larger than the frame, so its start shows.
std::string inside_x() {
  return "max(min(w*0." + place() + "\\,w-tw)\\,0)";
}
std::string inside_y() {
  return "max(min(h*0." + place() + "\\,h-th)\\,0)";
}

}  // namespace

std::string escape_drawtext_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += kQuotedQuote;
        break;
      case ':':
      case ',':
      case '(':
      case ')':
      case '[':
      case ']':
      case '{':
      case '}':
      case '?':
      case '=':
        out.push_back('\\');
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string build_drawtext_filter(const ScrollingTextOptions& o) {
  const std::string text = o.text.value_or("");
  // One font for every script drew Arabic, Devanagari or Thai as boxes: the font is chosen
  // for the characters of this text. drawtext shapes and orders right-to-left text itself
  // (text_shaping, on by default).
  std::string f = "drawtext=text='" + escape_drawtext_text(text) + "':fontfile='" +
                  escape_quoted_value(platform::font_file_for(text)) +
                  "':fontsize=" + font_size(o.fontSize) +
                  ":fontcolor=" + escape_bare_value(o.fontColor);
  if (o.enableBackground)
    f += ":box=1:boxcolor=0x" + escape_bare_value(strip_hashes(o.backgroundColor)) + "@" +
         numfmt::short_form(o.backgroundOpacity);

  if (o.scrolling) {
    const std::string v =
        std::to_string(random::uniform_int(o.scrollSpeedMin, o.scrollSpeedMax) * 20);
    const std::string_view dir = o.scrollDirection;
    // The moving coordinate crosses the whole frame on purpose; only the other one stays in.
    if (dir == "right") {
      f += ":x=w-mod(t*" + v + "\\,w+tw):y=" + inside_y();
    } else if (dir == "left") {
      f += ":x=mod(t*" + v + "\\,w+tw)-tw:y=" + inside_y();
    } else if (dir == "down") {
      f += ":x=" + inside_x() + ":y=mod(t*" + v + "\\,h+th)-th";
    } else if (dir == "up") {
      f += ":x=" + inside_x() + ":y=h-mod(t*" + v + "\\,h+th)";
    } else {
      const std::string x = inside_x();
      f += ":x=" + x + ":y=" + inside_y();
    }
  } else {
    const std::string x = inside_x();
    f += ":x=" + x + ":y=" + inside_y();
  }
  // Without this, drawtext reads % sequences and backslashes in the text once more: "50%"
  // would draw nothing and "C:\x" would lose its backslash.
  f += ":expansion=none";
  return f;
}

std::string subtitle_colour(std::string_view colour) {
  const std::string_view hex = strip_hashes(colour);
  bool single_bytes = hex.size() == 6;
  for (char c : hex) single_bytes = single_bytes && static_cast<unsigned char>(c) < 0x80;
  if (!single_bytes) {
    KLOG_WARN("Invalid hex color format '{}', using white as fallback", colour);
    return "&H00FFFFFF";
  }
  std::string out = "&H00";
  out.append(hex.substr(4, 2)).append(hex.substr(2, 2)).append(hex.substr(0, 2));
  return out;
}

std::string build_subtitles_filter(const SubtitleOptions& o, std::string_view subtitle_path) {
  return "subtitles='" + escape_quoted_value(subtitle_path) +
         "':force_style='FontName=Arial,FontSize=" + std::to_string(o.hardcodingSubtitleFontSize) +
         ",PrimaryColour=" + escape_quoted_value(subtitle_colour(o.hardcodingSubtitleFontColor)) +
         ",OutlineColour=&H80000000,BackColour=&H40000000,BorderStyle=1,Outline=1,Shadow=1,"
         "MarginV=20'";
}

}  // namespace kestrune::ffmpeg_builder
