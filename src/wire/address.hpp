// Destinations as the tunnel handshake carries them (an address type and its bytes) and as host
// text ("192.0.2.1", "2001:db8::1", "example.com"), both ways.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"

namespace vestral::wire {

// The handshake's address types.
inline constexpr std::uint8_t kAddrIPv4 = 1;
inline constexpr std::uint8_t kAddrDomain = 2;
inline constexpr std::uint8_t kAddrIPv6 = 3;

struct TunnelAddress {
  std::uint8_t type = 0;
  Bytes bytes;  // 4 or 16 address bytes, or the name without a length byte
};

// Dotted IPv4; IPv6 in its shortest form (RFC 5952), an IPv4-mapped one in dotted IPv4 form; a
// name as its bytes are. No value for an unknown type or an address of the wrong length.
std::optional<std::string> hostText(std::uint8_t type, ByteView addr);

// An IPv4 or IPv6 literal (no brackets, no zone) as its bytes; anything else as a name.
TunnelAddress tunnelAddress(std::string_view host);

std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view text);
std::optional<std::array<std::uint8_t, 16>> parseIPv6(std::string_view text);

}  // namespace vestral::wire
