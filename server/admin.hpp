// vestral-server's operator commands: `uri`, `genuser` and `check`.
#pragma once

#include <optional>

namespace vestral::server::admin {

// The usage lines of the commands, for the server's usage text.
extern const char* const kUsage;

// Runs the command argv[1] names and returns its exit status; nothing when argv[1] names none.
std::optional<int> run(int argc, char** argv);

}  // namespace vestral::server::admin
