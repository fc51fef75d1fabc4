#include <cstdlib>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include <fontconfig/fontconfig.h>
#include <gio/gio.h>

#include "platform/platform.hpp"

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

const char* platform_id() { return "linux-x64"; }

namespace {

// Debian's path of the last resort, used when fontconfig finds no font at all.
constexpr const char* kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

std::string readable_file(FcPattern* font) {
  FcChar8* file = nullptr;
  if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch || !file) return {};
  std::string path(reinterpret_cast<const char*>(file));
  return ::access(path.c_str(), R_OK) == 0 ? path : std::string();
}

// Sans-serif fonts in fontconfig's order of preference for Chinese; the first that really
// has CJK ideographs (and Latin letters) wins, so users' texts in either script render.
std::string find_cjk_font(FcConfig* config) {
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif:lang=zh-cn"));
  if (!pattern) return {};
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcFontSet* fonts = FcFontSort(config, pattern, FcFalse, nullptr, &result);
  FcPatternDestroy(pattern);
  std::string found;
  for (int i = 0; fonts && i < fonts->nfont && found.empty(); ++i) {
    FcCharSet* chars = nullptr;
    if (FcPatternGetCharSet(fonts->fonts[i], FC_CHARSET, 0, &chars) != FcResultMatch) continue;
    if (FcCharSetHasChar(chars, 0x4E2D) && FcCharSetHasChar(chars, 0x6587) &&
        FcCharSetHasChar(chars, 'A'))
      found = readable_file(fonts->fonts[i]);
  }
  if (fonts) FcFontSetDestroy(fonts);
  return found;
}

std::string find_dejavu(FcConfig* config) {
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("DejaVu Sans:style=Book"));
  if (!pattern) return {};
  FcObjectSet* objects = FcObjectSetBuild(FC_FILE, nullptr);
  FcFontSet* fonts = FcFontList(config, pattern, objects);
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  std::string found;
  for (int i = 0; fonts && i < fonts->nfont && found.empty(); ++i)
    found = readable_file(fonts->fonts[i]);
  if (fonts) FcFontSetDestroy(fonts);
  return found;
}

std::string find_font_file() {
  // A private configuration: nothing here touches the one GTK shares.
  FcConfig* config = FcInitLoadConfigAndFonts();
  std::string file;
  if (config) {
    file = find_cjk_font(config);
    if (file.empty()) file = find_dejavu(config);
    FcConfigDestroy(config);
  }
  return file.empty() ? kDejaVuSans : file;
}

}  // namespace

const std::string& font_file() {
  static const std::string file = find_font_file();
  return file;
}

}  // namespace kestrune::platform
