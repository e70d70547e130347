/*
 * Parses and builds host:port texts in which a host containing colons is bracketed. splitHostPort
 * cuts at the last colon, strips one pair of brackets from the host and rejects stray brackets and
 * unbracketed extra colons. joinHostPort builds the same form back from a host and a port, and
 * parsePort checks a port text as a decimal number up to 65535.
 */
#include "net/address.hpp"

#include <charconv>

namespace vestral::net {

Result<HostPort> splitHostPort(std::string_view hp) {
  const auto fail = [&](std::string_view why) {
    return unexpected(errorf("address {}: {}", hp, why));
  };
  // The last colon, so "[::1]:80" splits at the colon before the port (colon = 5).
  const auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = hp.substr(0, colon);
  // Where a stray bracket may not appear: anywhere without brackets; after the opening one and
  // after the closing one with them.
  std::size_t openFrom = 0;
  std::size_t closeFrom = 0;
  if (!host.empty() && host.front() == '[') {
    const auto close = hp.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    // For "[::1]" the last colon is at 3 while ']' is at 4, so 4 + 1 != 3 and the port is reported
    // missing.
    if (close + 1 != colon) return fail("missing port in address");
    // Here host ends in ']', because ']' sits just before the colon, so both ends are dropped.
    host = host.substr(1, host.size() - 2);
    openFrom = 1;
    closeFrom = close + 1;
  } else if (host.find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  }
  if (hp.find('[', openFrom) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.find(']', closeFrom) != std::string_view::npos) return fail("unexpected ']' in address");
  // The port is not checked here; "h:" yields an empty port, which parsePort rejects.
  return HostPort{std::string(host), std::string(hp.substr(colon + 1))};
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
  // from_chars accepts no sign for an unsigned value, and ptr != end rejects trailing text such as
  // "80x".
  if (port.empty() || ec != std::errc() || ptr != end || value > 65535) {
    return unexpected(errorf("invalid port {:?}", port));
  }
  return static_cast<unsigned short>(value);
}

}  // namespace vestral::net
