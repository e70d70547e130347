/*
 * Installs tun2socks from the built-in install settings and this executable's path; a nonzero
 * status becomes the process exit code.
 */
#include <cstdlib>

#include "cli/cli.hpp"
#include "cli/macos/tun2socks.hpp"
#include "platform/system.hpp"

namespace vestral::cli {

void cmdInstallTUN() {
  const int status = macos::installTun2Socks(macos::builtInstallSettings(),
                                             platform::executablePath(), stdout, stderr);
  if (status != 0) std::exit(status);
}

}  // namespace vestral::cli
