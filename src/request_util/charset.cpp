// Decoding a reply body by its charset.
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "request_util.hpp"
#include "text.hpp"
#include "unicode_space.hpp"

namespace kestrune::request_util {
namespace asio = boost::asio;

namespace detail {

namespace {

// The NUL byte would also pass here, because strchr matches the terminator of its list. Callers
// must keep control characters out beforehand, as charset_of does.
bool is_tchar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// The charset parameter of a media type, or none when the text is not a media type.
std::optional<std::string> charset_of(std::string_view ct) {
  // Only tab and printable ASCII may appear. One other byte anywhere, even inside a quoted value,
  // rejects the whole text.
  for (unsigned char c : ct)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return std::nullopt;
  // The cursor shared by both lambdas: each moves it past what it consumed, so the order of the
  // calls below is the grammar.
  std::size_t i = 0;
  auto ows = [&] {
    while (i < ct.size() && (ct[i] == ' ' || ct[i] == '\t')) ++i;
  };
  // Returns an empty view, with the cursor unmoved, when no token character comes next; the
  // callers treat that as a syntax error.
  auto token = [&] {
    std::size_t start = i;
    while (i < ct.size() && is_tchar(ct[i])) ++i;
    return ct.substr(start, i - start);
  };
  ows();
  if (token().empty() || i >= ct.size() || ct[i] != '/') return std::nullopt;
  ++i;
  if (token().empty()) return std::nullopt;
  std::optional<std::string> charset;
  // One parameter per round. A syntax error in a later parameter returns none even if a charset
  // was already found.
  for (;;) {
    ows();
    if (i >= ct.size()) break;
    if (ct[i] != ';') return std::nullopt;
    ++i;
    ows();
    // A trailing semicolon is accepted, as in "text/html;".
    if (i >= ct.size()) break;
    std::string_view name = token();
    // No blanks are allowed around the equals sign: "charset =utf-8" is rejected.
    if (name.empty() || i >= ct.size() || ct[i] != '=') return std::nullopt;
    ++i;
    std::string value;
    if (i < ct.size() && ct[i] == '"') {
      ++i;
      bool closed = false;
      while (i < ct.size()) {
        char c = ct[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value: "utf\-8" in quotes reads as utf-8.
        if (c == '\\' && i < ct.size()) c = ct[i++];
        value.push_back(c);
      }
      if (!closed) return std::nullopt;
    } else {
      value = std::string(token());
      if (value.empty()) return std::nullopt;
    }
    // The first charset wins; later duplicates are parsed but ignored.
    if (text::ascii_lower(name) == "charset" && !charset) charset = value;
  }
  // An empty string means a valid media type without a charset, as opposed to none for malformed
  // text.
  return charset ? charset : std::optional<std::string>(std::string());
}

// The decoder (an iconv name) for an encoding label of the web's encoding standard; none
// for labels it does not know. Latin-1 and ASCII read as windows-1252, as browsers do.
std::optional<std::string> encoding_for_label(std::string_view label) {
  // Lowering the label lets the exact comparison below ignore case, so labels added to the table
  // must be in lower case.
  std::string l = text::ascii_lower(label);
  while (!l.empty() && std::strchr(" \t\n\f\r", l.back())) l.pop_back();
  std::size_t start = 0;
  while (start < l.size() && std::strchr(" \t\n\f\r", l[start])) ++start;
  l = l.substr(start);
  static const std::pair<const char*, const char*> labels[] = {
      {"utf-8", "UTF-8"},
      {"utf8", "UTF-8"},
      {"unicode-1-1-utf-8", "UTF-8"},
      {"unicode11utf8", "UTF-8"},
      {"unicode20utf8", "UTF-8"},
      {"x-unicode20utf8", "UTF-8"},
      {"utf-16le", "UTF-16LE"},
      {"utf-16", "UTF-16LE"},
      {"ucs-2", "UTF-16LE"},
      {"unicode", "UTF-16LE"},
      {"csunicode", "UTF-16LE"},
      {"iso-10646-ucs-2", "UTF-16LE"},
      {"unicodefeff", "UTF-16LE"},
      {"utf-16be", "UTF-16BE"},
      {"unicodefffe", "UTF-16BE"},
      {"us-ascii", "WINDOWS-1252"},
      {"ascii", "WINDOWS-1252"},
      {"iso-8859-1", "WINDOWS-1252"},
      {"iso8859-1", "WINDOWS-1252"},
      {"latin1", "WINDOWS-1252"},
      {"l1", "WINDOWS-1252"},
      {"windows-1252", "WINDOWS-1252"},
      {"cp1252", "WINDOWS-1252"},
      {"x-cp1252", "WINDOWS-1252"},
      {"cp819", "WINDOWS-1252"},
      {"ibm819", "WINDOWS-1252"},
      {"iso_8859-1", "WINDOWS-1252"},
      {"iso-8859-2", "ISO-8859-2"},
      {"latin2", "ISO-8859-2"},
      {"iso-8859-3", "ISO-8859-3"},
      {"iso-8859-4", "ISO-8859-4"},
      {"iso-8859-5", "ISO-8859-5"},
      {"iso-8859-6", "ISO-8859-6"},
      {"iso-8859-7", "ISO-8859-7"},
      {"iso-8859-8", "ISO-8859-8"},
      {"iso-8859-10", "ISO-8859-10"},
      {"iso-8859-13", "ISO-8859-13"},
      {"iso-8859-14", "ISO-8859-14"},
      {"iso-8859-15", "ISO-8859-15"},
      {"latin9", "ISO-8859-15"},
      {"iso-8859-16", "ISO-8859-16"},
      {"windows-1250", "WINDOWS-1250"},
      {"windows-1251", "WINDOWS-1251"},
      {"windows-1253", "WINDOWS-1253"},
      {"windows-1254", "WINDOWS-1254"},
      {"windows-1255", "WINDOWS-1255"},
      {"windows-1256", "WINDOWS-1256"},
      {"windows-1257", "WINDOWS-1257"},
      {"windows-1258", "WINDOWS-1258"},
      {"windows-874", "WINDOWS-874"},
      {"koi8-r", "KOI8-R"},
      {"koi8-u", "KOI8-U"},
      {"ibm866", "IBM866"},
      {"macintosh", "MACINTOSH"},
      {"shift_jis", "SHIFT_JIS"},
      {"sjis", "SHIFT_JIS"},
      {"windows-31j", "CP932"},
      {"euc-jp", "EUC-JP"},
      {"iso-2022-jp", "ISO-2022-JP"},
      {"gbk", "GBK"},
      {"gb2312", "GBK"},
      {"x-gbk", "GBK"},
      {"gb18030", "GB18030"},
      {"big5", "BIG5-HKSCS"},
      {"big5-hkscs", "BIG5-HKSCS"},
      {"euc-kr", "CP949"},
      {"ks_c_5601-1987", "CP949"},
  };
  for (const auto& [name, codec] : labels)
    if (l == name) return std::string(codec);
  return std::nullopt;
}

// Converts to UTF-8 in chunks of up to 4096 bytes. When iconv does not offer the codec, the bytes
// are read as UTF-8 instead.
std::string iconv_lossy(const std::string& codec, std::string_view bytes) {
  iconv_t cd = iconv_open("UTF-8", codec.c_str());
  // iconv's own failure value.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  if (cd == reinterpret_cast<iconv_t>(-1)) return text::utf8_lossy(bytes);
  std::string out;
  char buf[4096];
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  while (in_left > 0) {
    char* o = buf;
    size_t o_left = sizeof buf;
    size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, o - buf);
    if (rc == static_cast<size_t>(-1)) {
      // The output buffer is full, not the input bad: iconv has advanced the input pointer, so the
      // next round resumes there with an empty buffer.
      if (errno == E2BIG) continue;
      // A malformed or cut-off sequence: one replacement character, then go on.
      out += "\xEF\xBF\xBD";
      // UTF-16 skips a whole two-byte unit to stay aligned. The minimum keeps in_left from
      // wrapping below zero: for UTF-16LE bytes 41 00 42, "A" is written, one byte remains, one
      // replacement character follows and the loop ends.
      size_t skip = codec.starts_with("UTF-16") ? std::min<size_t>(2, in_left) : 1;
      in += skip;
      in_left -= skip;
      // Puts the decoder back in its initial shift state, so a stateful encoding such as
      // ISO-2022-JP reads the bytes after an error from its starting mode.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace

std::string decode_body(const std::optional<std::string>& content_type, std::string_view bytes) {
  std::string codec = "UTF-8";
  // A missing or malformed type, an absent charset and an unknown label all leave UTF-8 in place.
  if (content_type)
    if (auto cs = charset_of(*content_type); cs && !cs->empty())
      if (auto e = encoding_for_label(*cs)) codec = *e;
  // A byte-order mark overrides the declared charset and is removed from the text: EF BB BF 41
  // labelled iso-8859-1 gives "A".
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    codec = "UTF-8";
    bytes.remove_prefix(3);
  } else if (bytes.starts_with("\xFF\xFE")) {
    codec = "UTF-16LE";
    bytes.remove_prefix(2);
  } else if (bytes.starts_with("\xFE\xFF")) {
    codec = "UTF-16BE";
    bytes.remove_prefix(2);
  }
  if (codec == "UTF-8") return text::utf8_lossy(bytes);
  return iconv_lossy(codec, bytes);
}

}  // namespace detail

}  // namespace kestrune::request_util
