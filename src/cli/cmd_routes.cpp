#include "cli/cli.hpp"

namespace vestral::cli {

void cmdRoutes() {
  fail("vestral routes: not available yet in this build\n");
}

}  // namespace vestral::cli
