// The system tools we run, always by absolute path: a root process must never pick a program from
// a search path someone else controls.
#pragma once

#include <string>
#include <string_view>

namespace vestral::cli::macos {

// Names the folder that replaces every tool's own folder (a test hook pointing at fakes).
inline constexpr const char* kToolsDirVariable = "VESTRAL_TOOLS_DIR";

// "/sbin/route" for "route"; "$VESTRAL_TOOLS_DIR/route" when that variable is set and non-empty.
std::string toolPath(std::string_view name);

}  // namespace vestral::cli::macos
