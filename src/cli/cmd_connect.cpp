#include "cli/cli.hpp"

namespace vestral::cli {

void cmdConnect() {
  fail("vestral connect: not available yet in this build\n");
}

}  // namespace vestral::cli
