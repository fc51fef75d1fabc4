// The drawn text and the burned-in subtitles: escaping for the filter graph, the drawtext
// options and positions, subtitle colours, and the font file the text is drawn with.
#include <unistd.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fontconfig/fontconfig.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ffmpeg_builder.hpp"
#include "ffmpeg_test_util.hpp"
#include "platform/platform.hpp"

namespace kestrune::ffmpeg_builder {
namespace {
using kestrune::testing::matches_drawn;
using kestrune::testing::TempDir;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

ScrollingTextOptions text_options(std::string text) {
  ScrollingTextOptions o;
  o.enable = true;
  o.text = std::move(text);
  o.fontSize = 30;
  o.fontColor = "#FFFFFF";
  o.backgroundColor = "#000000";
  o.backgroundOpacity = 0.5;
  o.scrollDirection = "right";
  o.scrollSpeedMin = 1;
  o.scrollSpeedMax = 3;
  return o;
}

// A fixed coordinate: 10 % to 80 % of the frame, moved back so the text stays inside (and
// off the right edge when it is nearly as wide as the frame).
const std::string kInsideX = R"(max(min(w*0.{10..80}\,w-tw-min(max(tw-w*0.88\,0)\,w-tw)/2)\,0))";
const std::string kInsideY = R"(max(min(h*0.{10..80}\,h-th)\,0))";

// Everything after the fontcolor option.
std::string tail_of(const std::string& filter) {
  const auto at = filter.find(":fontcolor=");
  return filter.substr(filter.find(':', at + 1));
}

constexpr const char* kChildVar = "KESTRUNE_TEXT_LOG_CASE";

[[maybe_unused]] const bool kIsChild = kestrune::testing::log_child::run_if_child(
    kChildVar,
    {{"colours", [] {
        for (const char* c : {"#FF8800", "#FFF", "\xe4\xb8\xad\xe6\x96\x87", "", "#FF88001"})
          std::printf("%s\n", subtitle_colour(c).c_str());
      }}});

TEST(EscapeDrawtextText, Examples) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"a:b,c", R"(a\:b\,c)"},
      {R"(C:\x)", R"(C\:\\x)"},
      {"x=1?", R"(x\=1\?)"},
      {"50% (off)", R"(50% \(off\))"},
      {"[a]{b};c", R"(\[a\]\{b\};c)"},
      {R"(\:)", R"(\\\:)"},
      {"plain text 中文", "plain text 中文"},
      {"", ""},
      // A quote leaves the graph's quotes, is given escaped, and re-enters them.
      {"it's", R"(it\'\''s)"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_drawtext_text(c.text), c.want) << c.text;
}

TEST(DrawtextFilter, TextFontSizeAndColour) {
  auto o = text_options("a:b,c");
  o.scrolling = true;  // sideways, so the size is the user's alone
  o.fontSize = 36;
  o.fontColor = "#A3FF7F";
  const std::string f = build_drawtext_filter(o);
  EXPECT_THAT(f,
              StartsWith("drawtext=text='a\\:b\\,c':fontfile='" + platform::font_file_for("a:b,c") +
                         "':fontsize=36*max(1\\,min(w\\,h)/720):fontcolor=#A3FF7F:"));
  EXPECT_THAT(f, EndsWith(":expansion=none"));
  EXPECT_THAT(f, Not(HasSubstr(":box=")));
}

TEST(DrawtextFilter, Background) {
  struct Case {
    std::string colour;
    double opacity;
    std::string want;
  };
  const Case cases[] = {
      {"##000000", 0.5, ":box=1:boxcolor=0x000000@0.5:"},
      {"#1a2B3c", 1, ":box=1:boxcolor=0x1a2B3c@1:"},
      {"FFFFFF", 0.25, ":box=1:boxcolor=0xFFFFFF@0.25:"},
  };
  for (const auto& c : cases) {
    auto o = text_options("t");
    o.enableBackground = true;
    o.backgroundColor = c.colour;
    o.backgroundOpacity = c.opacity;
    EXPECT_THAT(build_drawtext_filter(o), HasSubstr(":fontcolor=#FFFFFF" + c.want)) << c.colour;
  }
}

TEST(DrawtextFilter, MalformedColoursCannotSplitTheGraph) {
  auto o = text_options("t");
  o.fontColor = "red:x=0,[v];";
  o.enableBackground = true;
  o.backgroundColor = "#00'00";
  const std::string f = build_drawtext_filter(o);
  EXPECT_THAT(f, HasSubstr(R"(:fontcolor=red\\:x=0\,\[v\]\;:box=1:boxcolor=0x00\\\'00@0.5:)"));
}

TEST(DrawtextFilter, ScrollDirections) {
  struct Case {
    std::string direction;
    std::string pattern;  // after the font colour, without ":expansion=none"
  };
  const Case cases[] = {
      // The moving coordinate crosses the frame; the other one is kept inside it.
      {"right", R"(:x=w-mod(t*{20..60}\,w+tw):y=)" + kInsideY},
      {"left", R"(:x=mod(t*{20..60}\,w+tw)-tw:y=)" + kInsideY},
      {"down", ":x=" + kInsideX + R"(:y=mod(t*{20..60}\,h+th)-th)"},
      {"up", ":x=" + kInsideX + R"(:y=h-mod(t*{20..60}\,h+th))"},
      {"Right", ":x=" + kInsideX + ":y=" + kInsideY},
      {"diagonal", ":x=" + kInsideX + ":y=" + kInsideY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.direction);
    auto o = text_options("t");
    o.scrolling = true;
    o.scrollDirection = c.direction;
    std::set<std::string> speeds;
    for (int i = 0; i < 200; ++i) {
      const std::string tail = tail_of(build_drawtext_filter(o));
      ASSERT_TRUE(matches_drawn(tail, c.pattern + ":expansion=none"));
      const auto t = tail.find("t*");
      if (t != std::string::npos) speeds.insert(tail.substr(t, tail.find('\\', t) - t));
    }
    if (c.pattern.find("t*") != std::string::npos) {
      EXPECT_EQ(speeds, (std::set<std::string>{"t*20", "t*40", "t*60"}));
    }
  }
}

TEST(DrawtextFilter, SpeedRangeOfOneValueAndReversedRange) {
  auto o = text_options("t");
  o.scrolling = true;
  o.scrollSpeedMin = o.scrollSpeedMax = 2;
  for (int i = 0; i < 50; ++i)
    EXPECT_THAT(build_drawtext_filter(o), HasSubstr(":x=w-mod(t*40\\,w+tw)"));
  o.scrollSpeedMin = 3;
  o.scrollSpeedMax = 1;
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string f = build_drawtext_filter(o);
    seen.insert(f.substr(f.find("t*"), 4));
  }
  EXPECT_EQ(seen, (std::set<std::string>{"t*20", "t*40", "t*60"}));
}

TEST(DrawtextFilter, FixedPlaceCoversTenToEighty) {
  auto o = text_options("t");
  o.scrolling = false;
  std::vector<double> values;
  for (int i = 0; i < 1500; ++i)
    ASSERT_TRUE(matches_drawn(tail_of(build_drawtext_filter(o)),
                              ":x=" + kInsideX + ":y=" + kInsideY + ":expansion=none", &values));
  EXPECT_EQ(*std::min_element(values.begin(), values.end()), 10);
  EXPECT_EQ(*std::max_element(values.begin(), values.end()), 80);
  EXPECT_EQ(std::set<double>(values.begin(), values.end()).size(), 71u);
}

// Code points of a UTF-8 text.
std::vector<char32_t> code_points(const std::string& s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const int n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

// The size a text that does not scroll sideways is drawn at: the user's while the measured
// text takes at most 94 % of the frame's width at it, else the whole size that fits it there.
// The measure is rounded up to thousandths, so the text stays within the share.
TEST(DrawtextFilter, SizeIsCappedUnlessTheTextCrossesTheFrameSideways) {
  struct Case {
    bool scrolling;
    std::string direction;
    bool capped;
  };
  const Case cases[] = {
      {false, "right", true}, {false, "left", true}, {true, "up", true},     {true, "down", true},
      {true, "Right", true},  {true, "", true},      {true, "right", false}, {true, "left", false},
  };
  const std::string sizes = R"(30*max(1\,min(w\,h)/720))";
  for (const std::string text :
       {"Grüße aus Köln – Straßenfest am Rhein!!", "اشترك في قناتي", "a"}) {
    const std::string font = platform::font_file_for(text);
    const std::optional<double> ems = text_width_ems(font, text);
    ASSERT_TRUE(ems.has_value()) << font;
    for (const auto& c : cases) {
      SCOPED_TRACE(text + " / " + c.direction + (c.scrolling ? " scrolling" : " fixed"));
      auto o = text_options(text);
      o.scrolling = c.scrolling;
      o.scrollDirection = c.direction;
      const std::string f = build_drawtext_filter(o);
      const auto at = f.find(":fontsize=") + 10;
      const std::string size = f.substr(at, f.find(":fontcolor=") - at);
      if (!c.capped) {
        EXPECT_EQ(size, sizes);
        continue;
      }
      std::vector<double> v;
      ASSERT_TRUE(matches_drawn(
          size,
          "if(lte(" + sizes + R"(\,w*0.94/{0..1000})\,)" + sizes + R"(\,floor(w*0.94/{same})))",
          &v));
      EXPECT_GE(v[0], *ems);
      EXPECT_LT(v[0], *ems + 0.001);
    }
  }
}

// A font that cannot be measured leaves the size as the user gave it: the job still runs, as
// it did before texts were fitted. So does a text without anything to measure.
TEST(DrawtextFilter, UnmeasurableTextKeepsTheUsersSize) {
  TempDir dir;
  kestrune::testing::write_file(dir.path() / "notes.ttf", "not a font");
  kestrune::testing::write_file(dir.path() / "empty.ttf", "");
  struct Case {
    std::string font, text;
  };
  const Case cases[] = {
      {(dir.path() / "missing.ttf").string(), "Subscribe to my channel"},
      {(dir.path() / "notes.ttf").string(), "Subscribe to my channel"},
      {(dir.path() / "empty.ttf").string(), "Subscribe to my channel"},
      {dir.str(), "Subscribe to my channel"},
      {platform::font_file_for(""), ""},
      {platform::font_file_for(""), "\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.font + " / " + c.text);
    auto o = text_options(c.text);
    o.scrolling = false;
    EXPECT_THAT(build_drawtext_filter(o, c.font),
                HasSubstr(":fontfile='" + c.font + R"(':fontsize=30*max(1\,min(w\,h)/720):)"));
  }
}

TEST(TextWidthEms, UnreadableFontsGiveNothing) {
  TempDir dir;
  kestrune::testing::write_file(dir.path() / "notes.ttf", "not a font");
  for (const std::string& font : {(dir.path() / "missing.ttf").string(),
                                  (dir.path() / "notes.ttf").string(), dir.str(), std::string()})
    EXPECT_EQ(text_width_ems(font, "Subscribe"), std::nullopt) << font;
}

// The measure follows drawtext's layout: the widest line counts, CR LF breaks once, and Arabic
// is measured in its joined forms, far narrower than its letters one by one. (That the measure
// matches what FFmpeg draws is checked against the real thing.)
TEST(TextWidthEms, FollowsTheDrawnLayout) {
  const std::string font = platform::font_file_for("Subscribe to my channel");
  const auto ems = [&](const std::string& t) { return text_width_ems(font, t).value_or(-1); };
  const double line = ems("Subscribe to my channel");
  ASSERT_GT(line, 5);
  struct Case {
    std::string text;
    double want;
  };
  const Case cases[] = {
      {"", 0},
      {"Subscribe to my channel\nSubscribe", line},
      {"Subscribe\nSubscribe to my channel", line},
      {"Subscribe\r\nSubscribe to my channel\r\n", line},
      {"Subscribe\rSubscribe to my channel\f", line},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(ems(c.text), c.want) << c.text;
  // A longer line is wider by what it adds.
  EXPECT_NEAR(ems("Subscribe to my channel Subscribe to my channel"), 2 * line + ems(" "),
              0.02 * line);

  const std::string arabic = "مرحبا بكم في مدينة كولونيا";
  const std::string arabic_font = platform::font_file_for(arabic);
  double apart = 0;
  for (const char32_t cp : code_points(arabic)) {
    std::string one;
    if (cp < 0x80) {
      one.push_back(static_cast<char>(cp));
    } else {
      one.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      one.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    apart += text_width_ems(arabic_font, one).value_or(0);
  }
  const double joined = text_width_ems(arabic_font, arabic).value_or(-1);
  EXPECT_GT(joined, 0.5 * apart);
  EXPECT_LT(joined, 0.85 * apart);
}

TEST(SubtitleColour, Forms) {
  struct Case {
    std::string colour, want;
  };
  const Case cases[] = {
      {"#FF8800", "&H000088FF"},
      {"FF8800", "&H000088FF"},
      {"##aabbcc", "&H00ccbbaa"},
      {"#GGHHII", "&H00IIHHGG"},
      {"#FFF", "&H00FFFFFF"},
      {"", "&H00FFFFFF"},
      {"#", "&H00FFFFFF"},
      {"#FF88001", "&H00FFFFFF"},
      {"FF88#0", "&H00#088FF"},
      {"\xe4\xb8\xad\xe6\x96\x87", "&H00FFFFFF"},  // six bytes, two characters
      {"ab\xc3\xa9"
       "cd",
       "&H00FFFFFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(subtitle_colour(c.colour), c.want) << c.colour;
}

TEST(SubtitleColour, MalformedValuesAreLoggedAsReceived) {
  const auto r = kestrune::testing::log_child::run(kChildVar, "colours");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "&H000088FF\n&H00FFFFFF\n&H00FFFFFF\n&H00FFFFFF\n&H00FFFFFF\n");
  EXPECT_EQ(r.warnings,
            (std::vector<std::string>{
                "Invalid hex color format '#FFF', using white as fallback",
                "Invalid hex color format '\xe4\xb8\xad\xe6\x96\x87', using white as fallback",
                "Invalid hex color format '', using white as fallback",
                "Invalid hex color format '#FF88001', using white as fallback"}));
}

TEST(SubtitlesFilter, PathEscapingAndStyle) {
  const SubtitleOptions o{true, 28, "#FF8800"};
  const std::string style =
      ":force_style='FontName=Arial,FontSize=28,PrimaryColour=&H000088FF,"
      "OutlineColour=&H80000000,BackColour=&H40000000,BorderStyle=1,Outline=1,Shadow=1,"
      "MarginV=20'";
  struct Case {
    std::string path, escaped;
  };
  const Case cases[] = {
      {"/Volumes/My:Disk/a.srt", R"(/Volumes/My\:Disk/a.srt)"},
      {R"(C:\subs\a.srt)", R"(C\:\\subs\\a.srt)"},
      {"/tmp/a,b;[c].srt", "/tmp/a,b;[c].srt"},  // taken literally inside the quotes
      {"/tmp/it's.srt", R"(/tmp/it\'\''s.srt)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build_subtitles_filter(o, c.path), "subtitles='" + c.escaped + "'" + style) << c.path;
}

// The users type in their own script: whatever it is, the drawn text gets a font that has a
// glyph for every character of it (the one drawtext is given), mixed scripts included.
TEST(FontFile, HasEveryCharacterOfTheText) {
  struct Case {
    std::string script, text;
  };
  const Case cases[] = {
      {"Latin", "Subscribe to my channel"},
      {"Chinese", "订阅我的频道 中文"},
      {"Arabic", "اشترك في قناتي"},
      {"Hebrew", "הירשמו לערוץ שלי"},
      {"Devanagari", "मेरे चैनल को सब्सक्राइब करें"},
      {"Thai", "กดติดตามช่องของฉัน"},
      {"Cyrillic", "Подпишитесь на мой канал"},
      {"Hangul", "내 채널을 구독하세요"},
      {"Japanese", "チャンネル登録してね"},
      {"Latin and Arabic", "Subscribe اشترك 2024!"},
      {"Latin and Chinese", "Subscribe 订阅"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const std::string file = platform::font_file_for(c.text);
    EXPECT_EQ(platform::font_file_for(c.text), file);
    EXPECT_THAT(build_drawtext_filter(text_options(c.text)),
                HasSubstr(":fontfile='" + file + "':"));
    ASSERT_EQ(::access(file.c_str(), R_OK), 0) << file;
    int count = 0;
    FcPattern* face =
        FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(file.c_str()), 0, nullptr, &count);
    ASSERT_NE(face, nullptr) << file << " is not a font";
    FcCharSet* chars = nullptr;
    ASSERT_EQ(FcPatternGetCharSet(face, FC_CHARSET, 0, &chars), FcResultMatch);
    for (char32_t cp : code_points(c.text))
      if (cp != ' ') {
        EXPECT_TRUE(FcCharSetHasChar(chars, cp))
            << file << " has no U+" << std::hex << unsigned(cp);
      }
    FcPatternDestroy(face);
  }
}

// Text without any character to draw still gets a font file.
TEST(FontFile, TextWithoutVisibleCharacters) {
  for (const std::string t : {"", "   ", "\xe2\x80\x8f", "\xff\xfe"}) {
    const std::string file = platform::font_file_for(t);
    EXPECT_EQ(::access(file.c_str(), R_OK), 0) << file;
  }
}

}  // namespace
}  // namespace kestrune::ffmpeg_builder
