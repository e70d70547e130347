// Text in double quotes with backslash escapes, as printf-style "%q" prints it.
#pragma once

#include <string>
#include <string_view>

namespace vestral {

// Printable characters stay as they are; quotes and backslashes are escaped; control and other
// non-printable characters become \a \b \f \n \r \t \v, \xNN, \uNNNN or \UNNNNNNNN; bytes that
// are not valid UTF-8 become \xNN.
std::string Quote(std::string_view s);

}  // namespace vestral
