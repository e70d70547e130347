// Small operating-system queries: programs on the search path, network interfaces, user id, the
// running executable, terminals and the build's platform names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vestral::platform {

// The path of an executable regular file named `name` on PATH (or `name` itself when it contains a
// '/'). Error text: exec: "name": executable file not found in $PATH
Result<std::string> lookPath(std::string_view name);

// Names of the machine's network interfaces, each once, in the order the system lists them.
Result<std::vector<std::string>> interfaceNames();

// The real user id of the process, or the value set for tests.
unsigned realUserId();
void setRealUserIdForTesting(std::optional<unsigned> uid);

// The path of the running executable as the system reports it; a relative report is joined to the
// working directory the process started in.
Result<std::string> executablePath();

// A standard stream counts as a terminal when it is a character device; unknown counts as no.
bool isTerminal(int fd);

// Operating-system and architecture names as release sites spell them: "darwin"/"linux",
// "amd64"/"arm64".
std::string_view osName();
std::string_view archName();

}  // namespace vestral::platform
