// host:port texts, with IPv6 hosts in brackets.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vestral::net {

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// "h:p", "[v6]:p"; errors name the address like "address %s: missing port in address".
Result<HostPort> splitHostPort(std::string_view hostport);
// Adds brackets when the host contains a colon.
std::string joinHostPort(std::string_view host, std::string_view port);
// A decimal port 0..65535.
Result<unsigned short> parsePort(std::string_view port);

}  // namespace vestral::net
