/*
 * Builds the default configuration path from HOME; when HOME is unset or empty the result is the
 * relative path .vestral/config.json.
 */
#include <cstdlib>
#include <filesystem>

#include "cli/cli.hpp"

namespace vestral::cli {

std::string defaultConfigPath() {
  const char* home = std::getenv("HOME");
  std::filesystem::path path = home != nullptr && *home != '\0' ? std::filesystem::path(home) : "";
  return (path / ".vestral" / "config.json").lexically_normal().string();
}

}  // namespace vestral::cli
