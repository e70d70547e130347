/*
 * Returns the running executable's path: on macOS asked of the loader, with a size query first and
 * then a filled buffer, elsewhere the /proc/self/exe link; empty on failure.
 */
#include "platform/https/self_path.hpp"

#ifdef __APPLE__
#include <mach-o/dyld.h>

#include <cstdint>
#include <vector>
#endif

namespace vestral::platform {

std::string executablePath() {
#ifdef __APPLE__
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
  return std::string(buf.data());
#else
  return "/proc/self/exe";
#endif
}

}  // namespace vestral::platform
