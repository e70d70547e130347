#include "auth/uuid.hpp"

#include <sys/random.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/hex.hpp"
#include "core/sys_error.hpp"
#include "core/utf8.hpp"

namespace vestral::auth {

std::string UUID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return out;
}

Result<UUID> GenerateUUID() {
  UUID u;
  if (::getentropy(u.bytes.data(), u.bytes.size()) != 0) {
    return unexpected(wrapf(Error(errnoText(errno)), "generate uuid"));
  }
  u.bytes[6] = (u.bytes[6] & 0x0F) | 0x40;
  u.bytes[8] = (u.bytes[8] & 0x3F) | 0x80;
  return u;
}

Result<UUID> ParseUUID(std::string_view s) {
  if (s.size() != 36) return unexpected(errorf("invalid uuid length: {}", s.size()));
  // Dashes may stand anywhere; bytes that are not UTF-8 count as a replacement character.
  std::string digits;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t len = decodeUtf8(s, i, cp);
    if (len == 0) {
      appendUtf8(digits, kReplacementChar);
      ++i;
      continue;
    }
    if (cp != '-') digits.append(s.substr(i, len));
    i += len;
  }
  if (digits.size() != 32) return unexpected(Error("invalid uuid format"));
  UUID u;
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hexValue(digits[2 * i]);
    const int lo = hexValue(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return unexpected(wrapf(Error("expected two hexadecimal digits"), "parse uuid byte {}", i));
    }
    u.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return u;
}

}  // namespace vestral::auth
