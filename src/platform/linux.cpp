#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>

#include <unistd.h>

#include <fontconfig/fontconfig.h>
#include <gio/gio.h>

#include "platform/platform.hpp"
#include "text.hpp"

namespace kestrune::platform {

std::string app_data_dir() {
  std::string base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::string(home) + "/.local/share";
  } else {
    throw std::runtime_error("unknown path: neither XDG_DATA_HOME nor HOME is set");
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/" + kIdentifier;
}

std::string read_machine_id() {
  for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(file);
    std::string id;
    if (in && std::getline(in, id)) {
      while (!id.empty() && (id.back() == ' ' || id.back() == '\r' || id.back() == '\t'))
        id.pop_back();
      if (!id.empty()) return id;
    }
  }
  throw std::runtime_error("no readable /etc/machine-id or /var/lib/dbus/machine-id");
}

std::string parse_ioreg_uuid(const std::string& out) {
  // A line such as:   "IOPlatformUUID" = "6C1F2A3B-...."
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t eol = out.find('\n', pos);
    std::string line = out.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    pos = eol == std::string::npos ? out.size() : eol + 1;
    if (line.find("IOPlatformUUID") == std::string::npos) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto open = line.find('"', eq);
    if (open == std::string::npos) continue;
    auto close = line.find('"', open + 1);
    if (close == std::string::npos) continue;
    return line.substr(open + 1, close - open - 1);
  }
  throw std::runtime_error("IOPlatformUUID not found in ioreg output");
}

bool open_with_default_handler(const std::string& path, std::string* error) {
  // GIO picks the desktop's default handler for the path; no shell is involved.
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
  gboolean ok = uri && g_app_info_launch_default_for_uri(uri, nullptr, &err);
  g_free(uri);
  if (!ok && error) *error = err && err->message ? err->message : "unknown error";
  g_clear_error(&err);
  return ok;
}

const char* platform_id() {
  return "linux-x64";
}

namespace {

// Debian's path of the last resort, used when fontconfig finds no font at all.
constexpr const char* kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

std::string readable_file(FcPattern* font) {
  FcChar8* file = nullptr;
  if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch || !file) return {};
  std::string path(reinterpret_cast<const char*>(file));
  return ::access(path.c_str(), R_OK) == 0 ? path : std::string();
}

// Characters that need no glyph: controls, spaces, joiners, direction marks and selectors.
bool needs_no_glyph(char32_t cp) {
  return cp < 0x21 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD || (cp >= 0x2000 && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x2060 && cp <= 0x206F) ||
         (cp >= 0xFE00 && cp <= 0xFE0F) || cp == 0xFEFF || cp == 0x3000;
}

// The code points of a UTF-8 text that must be drawn; malformed bytes are skipped.
FcCharSet* visible_chars(std::string_view s) {
  FcCharSet* chars = FcCharSetCreate();
  for (const char32_t cp : text::code_points(s))
    if (cp != U'\uFFFD' && !needs_no_glyph(cp)) FcCharSetAddChar(chars, cp);
  return chars;
}

// Sans-serif fonts in fontconfig's order for these characters (coverage ranks before the
// family there); the first that has all of them wins, else the one that has the most.
std::string find_font(FcConfig* config, FcCharSet* chars) {
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif"));
  if (!pattern) return {};
  const FcChar32 wanted = FcCharSetCount(chars);
  if (wanted > 0) FcPatternAddCharSet(pattern, FC_CHARSET, chars);
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcFontSet* fonts = FcFontSort(config, pattern, FcFalse, nullptr, &result);
  FcPatternDestroy(pattern);
  std::string best;
  FcChar32 best_count = 0;
  for (int i = 0; fonts && i < fonts->nfont; ++i) {
    FcCharSet* has = nullptr;
    if (FcPatternGetCharSet(fonts->fonts[i], FC_CHARSET, 0, &has) != FcResultMatch) continue;
    const FcChar32 count = FcCharSetIntersectCount(chars, has);
    if (!best.empty() && count <= best_count) continue;
    std::string file = readable_file(fonts->fonts[i]);
    if (file.empty()) continue;
    best = std::move(file);
    best_count = count;
    if (count == wanted) break;
  }
  if (fonts) FcFontSetDestroy(fonts);
  return best;
}

struct FontCache {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> by_text;
};

}  // namespace

std::string font_file_for(std::string_view text) {
  // Never destroyed: jobs may still draw text while the program ends.
  static FontCache* cache = new FontCache;
  std::lock_guard lock(cache->mutex);
  if (auto it = cache->by_text.find(text); it != cache->by_text.end()) return it->second;
  std::string file;
  // A private configuration for each new text, destroyed again (kept alive, what it holds
  // is referenced only from its mapped cache files): nothing here touches the one GTK shares.
  if (FcConfig* config = FcInitLoadConfigAndFonts()) {
    FcCharSet* chars = visible_chars(text);
    file = find_font(config, chars);
    FcCharSetDestroy(chars);
    FcConfigDestroy(config);
  }
  if (file.empty()) file = kDejaVuSans;
  // A batch draws one or a few texts; a long session of different texts stays bounded.
  if (cache->by_text.size() >= 256) cache->by_text.clear();
  cache->by_text.emplace(std::string(text), file);
  return file;
}

}  // namespace kestrune::platform
