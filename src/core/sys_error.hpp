// Texts of operating-system errors, lower-case like every error text of the program.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vestral {

// strerror(err) with its first letter in lower case: "no such file or directory".
std::string errnoText(int err);

// "open /etc/x: permission denied"
Error pathError(std::string_view op, std::string_view path, int err);

}  // namespace vestral
