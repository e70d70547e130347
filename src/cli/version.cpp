/*
 * Holds the build's version text and prints it as "vestral <version>".
 */
#include "cli/build_version.hpp"
#include "cli/cli.hpp"

namespace vestral::cli {

const std::string_view buildVersion = VESTRAL_BUILD_VERSION;

void cmdVersion() {
  fmt::print("vestral {}\n", buildVersion);
  std::fflush(stdout);
}

}  // namespace vestral::cli
