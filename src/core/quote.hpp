// Text in double quotes with backslash escapes, as printf-style "%q" prints it.
#pragma once

#include <string>
#include <string_view>

namespace vestral {

// Printable characters stay as they are; quotes and backslashes are escaped; control and other
// non-printable characters become \a \b \f \n \r \t \v, \xNN, \uNNNN or \UNNNNNNNN; bytes that
// are not valid UTF-8 become \xNN.
std::string quote(std::string_view s);

// Text from outside (a panel, an update endpoint, a server's error) made safe for a terminal:
// printable characters stay, everything else is escaped as quote escapes it, so no escape sequence
// or invisible character reaches the screen. Quotes and backslashes stay as they are.
std::string escapeControls(std::string_view s);

}  // namespace vestral
