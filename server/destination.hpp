// Which destinations tunnel users may reach. The server's own network (loopback, private,
// link-local and carrier-grade NAT ranges) is off limits unless the operator opts in: those
// addresses reach admin ports and cloud metadata services that trust the machine.
#pragma once

#include <cstdint>
#include <span>

namespace vestral::server {

// True for an address in a range only the server's own network can use: IPv4 0/8, 10/8,
// 100.64/10, 127/8, 169.254/16, 172.16/12, 192.168/16; IPv6 ::, ::1, fe80::/10, fec0::/10,
// fc00::/7, and IPv4-mapped or IPv4-compatible forms of the IPv4 ranges. `addr` holds 4 or 16
// bytes in network order; any other length counts as private.
bool isPrivateAddress(std::span<const std::uint8_t> addr);

}  // namespace vestral::server
