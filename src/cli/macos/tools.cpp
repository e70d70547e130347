/*
 * Builds the absolute path of a system tool. A non-empty override directory from the environment
 * replaces every folder; otherwise a fixed table gives the folders of five tools, and any other
 * name falls back to /usr/bin.
 */
#include "cli/macos/tools.hpp"

#include <array>
#include <cstdlib>
#include <utility>

namespace vestral::cli::macos {

std::string toolPath(std::string_view name) {
  if (const char* dir = std::getenv(kToolsDirVariable); dir != nullptr && *dir != '\0') {
    return std::string(dir) + "/" + std::string(name);
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kHomes = {{
      {"networksetup", "/usr/sbin"},
      {"netstat", "/usr/sbin"},
      {"scutil", "/usr/sbin"},
      {"route", "/sbin"},
      {"ifconfig", "/sbin"},
  }};
  for (const auto& [tool, folder] : kHomes) {
    if (tool == name) return std::string(folder) + "/" + std::string(name);
  }
  return "/usr/bin/" + std::string(name);
}

}  // namespace vestral::cli::macos
