// Hexadecimal digits, for the parsers that read them (UUIDs, JSON escapes, percent-encoding).
#pragma once

namespace vestral {

// 0..15 for a digit in either letter case, -1 for anything else.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace vestral
