// What differs per operating system. Linux is built here; the macOS build supplies the same
// functions from its own file.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::platform {

// The application's reverse-DNS identifier, which names its data folder.
inline constexpr const char* kIdentifier = "com.kestrune.app";

// The per-user application data folder for kIdentifier. Throws std::runtime_error with a
// readable text when it cannot be resolved.
std::string app_data_dir();

// The raw machine identifier text; throws std::runtime_error on failure.
std::string read_machine_id();

// Parses `ioreg -rd1 -c IOPlatformExpertDevice` output for the IOPlatformUUID value;
// throws std::runtime_error when no such line exists. Kept for the macOS build.
std::string parse_ioreg_uuid(const std::string& ioreg_output);

// Opens a file or folder in the desktop's default handler and waits for the opener.
// Returns false when nothing could open it, with the reason in `error` when given.
bool open_with_default_handler(const std::string& path, std::string* error = nullptr);

// "linux-x64" here, "mac-intel" on macOS.
const char* platform_id();

// The font file to draw `text` with. Linux: the sans-serif font that fontconfig ranks first
// among those having every visible character of the text, else the one having the most of
// them (DejaVu Sans when fontconfig finds nothing), so each script gets glyphs of its own
// rather than boxes; looked up once per text. macOS: kMacFontFile.
std::string font_file_for(std::string_view text);
inline constexpr const char* kMacFontFile = "/System/Library/Fonts/PingFang.ttc";

}  // namespace kestrune::platform
