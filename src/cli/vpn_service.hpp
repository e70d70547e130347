// The engine's self-contained tunnel service, as routes --check uses it. The engine (vpnlib)
// provides these; this build links them only when the vestral_vpnlib target exists.
#pragma once

#if __has_include("vpnlib/service.hpp")
#include "vpnlib/service.hpp"
#else
#include <string>

namespace vestral::vpnlib {

// Starts the tunnel instance with its SOCKS5 listener on the configuration's localAddr. Empty on
// success, the reason otherwise.
std::string StartVPN(const std::string& configJson);
// Stops it; empty on success.
std::string StopVPN();

}  // namespace vestral::vpnlib
#endif
