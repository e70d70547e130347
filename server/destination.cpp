/*
 * Classifies a 4- or 16-byte address as private: IPv4 by fixed byte prefixes, and IPv6 by first
 * unwrapping mapped or compatible IPv4 forms into that same check.
 */
#include "destination.hpp"

#include <algorithm>

namespace vestral::server {
namespace {

bool isPrivateIPv4(std::span<const std::uint8_t, 4> a) {
  // Masks keep the prefix bits, e.g. 100.130 gives 0x80, not 64, so it is public.
  return a[0] == 0 || a[0] == 10 || a[0] == 127 || (a[0] == 100 && (a[1] & 0xc0) == 64) ||
         (a[0] == 169 && a[1] == 254) || (a[0] == 172 && (a[1] & 0xf0) == 16) ||
         (a[0] == 192 && a[1] == 168);
}

}  // namespace

bool isPrivateAddress(std::span<const std::uint8_t> addr) {
  if (addr.size() == 4) return isPrivateIPv4(addr.first<4>());
  if (addr.size() != 16) return true;
  const auto zero = [](std::span<const std::uint8_t> s) {
    return std::all_of(s.begin(), s.end(), [](std::uint8_t b) { return b == 0; });
  };
  // ::ffff:a.b.c.d and the older ::a.b.c.d carry an IPv4 address; :: and ::1 fall in 0/8 there.
  const bool mapped = addr[10] == 0xff && addr[11] == 0xff;
  if (zero(addr.first(10)) && (mapped || zero(addr.subspan(10, 2))))
    return isPrivateIPv4(addr.last<4>());
  // fc00::/7 by mask, then fe80 through feff.
  return (addr[0] & 0xfe) == 0xfc || (addr[0] == 0xfe && (addr[1] & 0x80) == 0x80);
}

}  // namespace vestral::server
