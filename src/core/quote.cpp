/*
 * Escapes text one character at a time for quote and escapeControls. The two differ only in
 * whether quotes and backslashes are escaped and whether surrounding quotes are added. Each
 * character is decoded as UTF-8. Invalid bytes, named controls and non-printable characters get
 * escapes; every other character is copied as its original bytes.
 */
#include "core/quote.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace vestral {
namespace {

// Characters that print as themselves: letters, marks, numbers, punctuation, symbols and the
// ASCII space. Spaces other than U+0020, line and paragraph separators, format characters,
// private-use characters and noncharacters do not.
bool isPrintable(char32_t c) {
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0xA0) || c == 0xAD) return false;
  if (c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F)) return false;
  if ((c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF) return false;
  if ((c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x180E) return false;
  // (c & 0xFFFE) == 0xFFFE matches the last two code points of every plane, e.g. U+FFFF, U+1FFFE
  // and U+10FFFF.
  if ((c >= 0xFFF9 && c <= 0xFFFB) || (c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF)) return false;
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;
  if (c == 0xE0001 || (c >= 0xE0020 && c <= 0xE007F)) return false;
  return true;
}

void appendEscaped(std::string& out, std::string_view s, bool quoted) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = 0;
    const std::size_t len = decodeUtf8(s, i, c);
    if (len == 0) {
      // Only the one bad byte is escaped and skipped, so decoding picks up again at the next byte.
      out += fmt::format("\\x{:02x}", static_cast<std::uint8_t>(s[i]));
      ++i;
      continue;
    }
    switch (c) {
      case '"': out += quoted ? "\\\"" : "\""; break;
      case '\\': out += quoted ? "\\\\" : "\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintable(c)) {
          // Copying the source bytes gives the same text as re-encoding c, because decodeUtf8
          // rejects overlong forms.
          out.append(s.substr(i, len));
        } else if (c < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        } else if (c < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
        }
    }
    i += len;
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  appendEscaped(out, s, true);
  out.push_back('"');
  return out;
}

std::string escapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendEscaped(out, s, false);
  return out;
}

}  // namespace vestral
