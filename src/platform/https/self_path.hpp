// The path of the running program's executable file, as the system reports it (links may remain).
#pragma once

#include <string>

namespace vestral::platform {

std::string executablePath();

}  // namespace vestral::platform
