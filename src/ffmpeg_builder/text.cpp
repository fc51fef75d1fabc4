// The two filters that write text into the picture: drawtext (the user's line, placed or
// scrolling) and subtitles (the source's subtitle file with a fixed style).
//
// Both end up inside the one -filter_complex argument, which FFmpeg reads on two levels:
// the graph level takes '…' literally (no escapes inside) and a backslash outside quotes;
// the option level then splits at ':' and takes a backslash as "next character literal".
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fribidi.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H

#include "ffmpeg_builder.hpp"
#include "init_log.hpp"
#include "numfmt.hpp"
#include "platform/platform.hpp"
#include "text.hpp"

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

// The share of the frame's width a fixed text may take at most; the rest is slack for what
// the measure does not see (hinted advances, drawtext's rounding of the size, shaping).
constexpr const char* kFitShare = "0.94";

// The characters drawtext draws for `text`: with its text shaping, Arabic letters take their
// joined forms (presentation forms, and one for lam and alef together), which are much
// narrower than the letters alone. The order does not matter for a width.
std::vector<FriBidiChar> shaped(std::string_view text) {
  // A malformed byte becomes U+FFFD, as drawtext reads it.
  const std::u32string points = kestrune::text::code_points(text);
  std::vector<FriBidiChar> chars(points.begin(), points.end());
  const auto len = static_cast<FriBidiStrIndex>(chars.size());
  if (len == 0) return chars;
  std::vector<FriBidiCharType> types(chars.size());
  std::vector<FriBidiBracketType> brackets(chars.size());
  std::vector<FriBidiLevel> levels(chars.size());
  std::vector<FriBidiArabicProp> joining(chars.size());
  FriBidiParType direction = FRIBIDI_PAR_ON;
  fribidi_get_bidi_types(chars.data(), len, types.data());
  fribidi_get_bracket_types(chars.data(), len, types.data(), brackets.data());
  if (fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), len, &direction,
                                          levels.data()) == 0)
    return chars;
  fribidi_get_joining_types(chars.data(), len, joining.data());
  fribidi_join_arabic(types.data(), len, levels.data(), joining.data());
  fribidi_shape(FRIBIDI_FLAGS_DEFAULT | FRIBIDI_FLAGS_ARABIC, levels.data(), len, joining.data(),
                chars.data());
  // A ligature leaves a fill character behind, which drawtext drops.
  std::erase(chars, FRIBIDI_CHAR_FILL);
  return chars;
}

bool is_line_break(FriBidiChar cp) {
  return cp == '\n' || cp == '\r' || cp == '\f' || cp == '\v';
}

// A coordinate that keeps the text inside the frame: the drawn place (10 % to 80 % of the
// width or height) moved back so the text's far edge stays in, and to 0 when the text is
// larger than the frame, so its start shows. A line about as wide as the frame (a fitted one
// takes 94 % of it) moves in from the right edge by half of what it has beyond 88 %, at most
// to the middle, so that it keeps a margin on both sides rather than touching the right one.
std::string inside_x() {
  return "max(min(w*0." + place() + "\\,w-tw-min(max(tw-w*0.88\\,0)\\,w-tw)/2)\\,0)";
}
std::string inside_y() {
  return "max(min(h*0." + place() + "\\,h-th)\\,0)";
}

}  // namespace

std::optional<double> text_width_ems(const std::string& font_file, std::string_view text) {
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return std::nullopt;
  FT_Face face = nullptr;
  std::optional<double> out;
  // Face 0, the one drawtext opens; a bitmap-only face has no size to scale to.
  if (FT_New_Face(library, font_file.c_str(), 0, &face) == 0 && FT_IS_SCALABLE(face) &&
      face->units_per_EM > 0) {
    const bool kerning = FT_HAS_KERNING(face);
    const auto advance = [&](FT_UInt glyph) {
      FT_Fixed a = 0;
      return FT_Get_Advance(face, glyph, FT_LOAD_NO_SCALE, &a) == 0 ? static_cast<double>(a) : 0.0;
    };
    // drawtext's tab stops are four spaces apart.
    const double tab = 4 * advance(FT_Get_Char_Index(face, ' '));
    double widest = 0, x = 0;
    FT_UInt prev = 0;
    FriBidiChar prev_cp = 0;
    for (const FriBidiChar cp : shaped(text)) {
      const bool crlf = prev_cp == '\r' && cp == '\n';
      prev_cp = cp;
      if (crlf) continue;
      if (is_line_break(cp)) {
        widest = std::max(widest, x);
        x = 0;
        prev = 0;
        continue;
      }
      const FT_UInt glyph = FT_Get_Char_Index(face, cp);  // 0 draws the missing-glyph box
      if (kerning && prev != 0 && glyph != 0) {
        FT_Vector delta{0, 0};
        if (FT_Get_Kerning(face, prev, glyph, FT_KERNING_UNSCALED, &delta) == 0)
          x += static_cast<double>(delta.x);
      }
      if (cp == '\t' && tab > 0) {
        x = (std::floor(x / tab) + 1) * tab;
      } else {
        x += advance(glyph);
      }
      prev = glyph;
    }
    widest = std::max(widest, x);
    out = widest / face->units_per_EM;
  }
  if (face) FT_Done_Face(face);
  FT_Done_FreeType(library);
  return out;
}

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
  // One font for every script drew Arabic, Devanagari or Thai as boxes: the font is chosen
  // for the characters of this text. drawtext shapes and orders right-to-left text itself
  // (text_shaping, on by default).
  return build_drawtext_filter(o, platform::font_file_for(o.text.value_or("")));
}

std::string build_drawtext_filter(const ScrollingTextOptions& o, const std::string& font_file) {
  const std::string text = o.text.value_or("");
  const std::string_view dir = o.scrollDirection;
  std::string size = font_size(o.fontSize);
  // Only a text crossing the frame sideways may be wider than it. drawtext cannot fit the
  // others itself (it takes the size before it measures the text), so the size is capped at
  // the one that makes the measured text as wide as its share of the frame; a text that fits
  // keeps its size, and one the font cannot measure keeps it too rather than fail the job.
  if (!(o.scrolling && (dir == "left" || dir == "right"))) {
    if (const auto ems = text_width_ems(font_file, text); ems && *ems > 0) {
      // Both rounded down (drawtext rounds the size to the nearest pixel, which at small
      // sizes adds several per cent), so that the text stays within the share.
      const std::string fitted =
          "w*" + std::string(kFitShare) + "/" + numfmt::short_form(std::ceil(*ems * 1000) / 1000);
      size = "if(lte(" + size + "\\," + fitted + ")\\," + size + "\\,floor(" + fitted + "))";
    }
  }
  std::string f = "drawtext=text='" + escape_drawtext_text(text) + "':fontfile='" +
                  escape_quoted_value(font_file) + "':fontsize=" + size +
                  ":fontcolor=" + escape_bare_value(o.fontColor);
  if (o.enableBackground)
    f += ":box=1:boxcolor=0x" + escape_bare_value(strip_hashes(o.backgroundColor)) + "@" +
         numfmt::short_form(o.backgroundOpacity);

  if (o.scrolling) {
    const std::string v =
        std::to_string(random::uniform_int(o.scrollSpeedMin, o.scrollSpeedMax) * 20);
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
