#include "net/address.hpp"

#include <charconv>

namespace vestral::net {

Result<HostPort> splitHostPort(std::string_view hp) {
  const auto fail = [&](std::string_view why) {
    return unexpected(errorf("address {}: {}", hp, why));
  };
  const auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = hp.substr(0, colon);
  const std::string_view port = hp.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' in address");
  } else {
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(port)};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

Result<unsigned short> parsePort(std::string_view port) {
  unsigned value = 0;
  const auto* end = port.data() + port.size();
  const auto [ptr, ec] = std::from_chars(port.data(), end, value);
  if (port.empty() || ec != std::errc() || ptr != end || value > 65535) {
    return unexpected(errorf("invalid port {:?}", port));
  }
  return static_cast<unsigned short>(value);
}

}  // namespace vestral::net
