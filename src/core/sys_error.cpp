/*
 * Turns errno values into lower-case texts and path errors, with either strerror_r variant the C
 * library declares.
 */
#include "core/sys_error.hpp"

#include <cctype>
#include <cstring>
#include <string>

namespace vestral {

namespace {

// The GNU strerror_r returns the text, the POSIX one fills the buffer.
[[maybe_unused]] std::string strerrorResult(char* text, const char*, int) {
  // Overload resolution on strerror_r's return type picks this overload or the next; the other is
  // never called.
  return text;
}
[[maybe_unused]] std::string strerrorResult(int rc, const char* buf, int err) {
  return rc == 0 ? std::string(buf) : "unknown error " + std::to_string(err);
}

}  // namespace

std::string errnoText(int err) {
  char buf[256] = {};
  std::string text = strerrorResult(strerror_r(err, buf, sizeof buf), buf, err);
  // Only the first letter is lowered, e.g. "Permission denied" becomes "permission denied".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error pathError(std::string_view op, std::string_view path, int err) {
  return errorf("{} {}: {}", op, path, errnoText(err));
}

}  // namespace vestral
