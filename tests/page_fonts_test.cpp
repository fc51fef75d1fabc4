// The page shows every text of its message catalogues in the web view, which draws only what
// an installed font covers: a language whose script no font has is a blank window.
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kCatalogues = fs::path(KESTRUNE_TEST_DIR) / ".." / "ui" / "src" / "i18n";

// Code points of a UTF-8 text (the catalogues are valid UTF-8; a bad byte fails the test).
std::vector<char32_t> code_points(const std::string& s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
      ADD_FAILURE() << "invalid UTF-8 in " << s;
      return out;
    }
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

// What the window must draw in a language: every catalogue text of it.
std::set<char32_t> characters_of(const std::string& code) {
  std::set<char32_t> chars;
  for (const auto& area : fs::directory_iterator(kCatalogues)) {
    fs::path file = area.path() / (code + ".json");
    if (!fs::is_regular_file(file)) continue;
    std::ifstream in(file);
    auto texts = nlohmann::json::parse(in);
    for (const auto& [key, text] : texts.items())
      if (text.is_string())
        for (char32_t cp : code_points(text.get<std::string>())) chars.insert(cp);
  }
  return chars;
}

// Characters that need no glyph of their own (spaces, joiners, direction marks).
bool invisible(char32_t cp) {
  return cp < 0x21 || cp == 0xA0 || (cp >= 0x200B && cp <= 0x200F) || cp == 0x202F ||
         cp == 0xFEFF || (cp >= 0x2066 && cp <= 0x2069) || (cp >= 0xFE00 && cp <= 0xFE0F);
}

class PageFonts : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    // A configuration of its own, destroyed again, so nothing of fontconfig outlives the suite.
    FcConfig* config = FcInitLoadConfigAndFonts();
    ASSERT_NE(config, nullptr);
    FcPattern* all = FcPatternCreate();
    FcObjectSet* wanted = FcObjectSetBuild(FC_CHARSET, nullptr);
    FcFontSet* fonts = FcFontList(config, all, wanted);
    covered_ = FcCharSetCreate();
    for (int i = 0; fonts && i < fonts->nfont; ++i) {
      FcCharSet* cs = nullptr;
      if (FcPatternGetCharSet(fonts->fonts[i], FC_CHARSET, 0, &cs) == FcResultMatch)
        FcCharSetMerge(covered_, cs, nullptr);
    }
    if (fonts) FcFontSetDestroy(fonts);
    FcObjectSetDestroy(wanted);
    FcPatternDestroy(all);
    FcConfigDestroy(config);
  }
  static void TearDownTestSuite() {
    if (covered_) FcCharSetDestroy(covered_);
    covered_ = nullptr;
  }
  static FcCharSet* covered_;
};
FcCharSet* PageFonts::covered_ = nullptr;

TEST_P(PageFonts, EveryCatalogueCharacterHasAnInstalledFont) {
  const std::string code = GetParam();
  std::set<char32_t> chars = characters_of(code);
  ASSERT_FALSE(chars.empty()) << "no catalogue for " << code;
  std::string missing;
  int count = 0;
  for (char32_t cp : chars) {
    if (invisible(cp) || FcCharSetHasChar(covered_, cp)) continue;
    if (++count <= 10)
      missing += " U+" + ([&] {
                   char buf[16];
                   std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(cp));
                   return std::string(buf);
                 })();
  }
  EXPECT_EQ(count, 0) << code << ": no installed font draws" << missing;
}

// The language menu lists every language in its own script, whatever language is shown.
TEST_F(PageFonts, LanguageMenuNamesHaveAnInstalledFont) {
  const char* names[] = {"English",   "简体中文", "Русский", "العربية",    "Deutsch",
                         "Español",   "Français", "עברית",   "हिन्दी",      "Bahasa Indonesia",
                         "Italiano",  "日本語",   "한국어",  "Nederlands", "Polski",
                         "Português", "Svenska",  "ไทย",     "Türkçe",     "Українська",
                         "Tiếng Việt"};
  for (const char* name : names)
    for (char32_t cp : code_points(name))
      if (!invisible(cp)) {
        EXPECT_TRUE(FcCharSetHasChar(covered_, cp)) << name << " U+" << std::hex << unsigned(cp);
      }
}

INSTANTIATE_TEST_SUITE_P(Catalogues, PageFonts,
                         ::testing::Values("en", "zh-CN", "ru", "ar", "de", "es", "fr", "he", "hi",
                                           "id", "it", "ja", "ko", "nl", "pl", "pt", "sv", "th",
                                           "tr", "uk", "vi"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

}  // namespace
