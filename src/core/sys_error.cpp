#include "core/sys_error.hpp"

#include <cctype>
#include <cstring>
#include <string>
#include <type_traits>

namespace vestral {

std::string errnoText(int err) {
  char buf[256] = {};
  // The GNU and the POSIX strerror_r differ in what they return; both fill or point at the text.
  const auto r = strerror_r(err, buf, sizeof buf);
  std::string text;
  if constexpr (std::is_same_v<decltype(r), char*>) {
    text = r;
  } else {
    text = r == 0 ? buf : "unknown error " + std::to_string(err);
  }
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error pathError(std::string_view op, std::string_view path, int err) {
  return errorf("{} {}: {}", op, path, errnoText(err));
}

}  // namespace vestral
