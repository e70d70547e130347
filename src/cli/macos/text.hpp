// Line and field splitting for the output of the system tools.
#pragma once

#include <string_view>
#include <vector>

namespace vestral::cli::macos {

inline bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

inline std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Pieces between "\n" separators, the last one included even when empty.
inline std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t nl = s.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(s);
      return lines;
    }
    lines.push_back(s.substr(0, nl));
    s.remove_prefix(nl + 1);
  }
}

// Blank-separated fields.
inline std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isBlank(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !isBlank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace vestral::cli::macos
