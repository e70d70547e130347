/*
 * Converts destinations between the handshake's typed address bytes and host text. hostText checks
 * the byte count for each type and formats IPv4 as dotted decimal, IPv6 as hex groups with the
 * longest zero run shortened to "::", and an IPv4-mapped IPv6 address as dotted IPv4.
 * tunnelAddress goes the other way: it tries IPv4, then IPv6, through inet_pton, and keeps any
 * other text as name bytes.
 */
#include "wire/address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <iterator>

#include <fmt/format.h>

namespace vestral::wire {
namespace {

std::string formatIPv4(ByteView b) {
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

std::string formatIPv6(ByteView b) {
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(b.begin(), b.begin() + 12, std::begin(kMappedPrefix)))
    return formatIPv4(b.subspan(12));
  std::array<unsigned, 8> groups{};
  // Each group is two bytes, high byte first: bytes 0x20 0x01 give 0x2001.
  for (std::size_t i = 0; i < 8; ++i) groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  // The longest run of two or more zero groups becomes "::"; the first of equal runs wins.
  int bestStart = -1;
  // Starting at 1 means a lone zero group never wins, so it prints as 0 and not as "::".
  int bestLen = 1;
  for (int i = 0; i < 8;) {
    if (groups[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    // For 2001:db8:0:0:0:0:0:1 the run starts at 2 with length 5, so after "2001:db8" this writes
    // "::", jumps to the last group and yields 2001:db8::1.
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    // No separator right after "::", so no third colon appears.
    if (!out.empty() && out.back() != ':') out.push_back(':');
    fmt::format_to(std::back_inserter(out), "{:x}", groups[static_cast<std::size_t>(i)]);
  }
  return out;
}

}  // namespace

std::optional<std::string> hostText(std::uint8_t type, ByteView addr) {
  switch (type) {
    case kAddrIPv4:
      if (addr.size() != 4) return std::nullopt;
      return formatIPv4(addr);
    case kAddrIPv6:
      if (addr.size() != 16) return std::nullopt;
      return formatIPv6(addr);
    case kAddrDomain:
      // Name bytes come back as they are, with no check on their length or characters.
      return std::string(asText(addr));
    default:
      return std::nullopt;
  }
}

std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view text) {
  // A dotted IPv4 literal is shorter than INET_ADDRSTRLEN, so longer text is refused before the
  // copy.
  if (text.size() >= INET_ADDRSTRLEN) return std::nullopt;
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  const std::string s(text);
  std::array<std::uint8_t, 4> out{};
  if (::inet_pton(AF_INET, s.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

std::optional<std::array<std::uint8_t, 16>> parseIPv6(std::string_view text) {
  if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string s(text);
  std::array<std::uint8_t, 16> out{};
  if (::inet_pton(AF_INET6, s.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

TunnelAddress tunnelAddress(std::string_view host) {
  if (auto v4 = parseIPv4(host)) return {kAddrIPv4, Bytes(v4->begin(), v4->end())};
  if (auto v6 = parseIPv6(host)) return {kAddrIPv6, Bytes(v6->begin(), v6->end())};
  return {kAddrDomain, Bytes(host.begin(), host.end())};
}

}  // namespace vestral::wire
