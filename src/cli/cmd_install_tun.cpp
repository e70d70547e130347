#include "cli/cli.hpp"

namespace vestral::cli {

void cmdInstallTUN() {
  fail("vestral install-tun: not available yet in this build\n");
}

}  // namespace vestral::cli
