// `vestral restore`: puts back the network settings a run changed and could not restore itself
// (it was killed, crashed or lost power).
#include "cli/cli.hpp"
#include "cli/macos/session.hpp"

namespace vestral::cli {

void cmdRestore() {
  exitProcess(macos::restoreCommand());
}

}  // namespace vestral::cli
