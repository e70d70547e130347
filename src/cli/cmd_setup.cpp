#include "cli/cli.hpp"

namespace vestral::cli {

void cmdSetup() {
  fail("vestral setup: not available yet in this build\n");
}

}  // namespace vestral::cli
