// SOCKS5 messages of the local proxy side (no authentication), as pure functions over bytes.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/bytes.hpp"

namespace vestral::engine {

inline constexpr std::size_t kSocksBufSize = 258;

inline constexpr std::uint8_t kRepSucceeded = 0x00;
inline constexpr std::uint8_t kRepGeneralFailure = 0x01;
inline constexpr std::uint8_t kRepRefused = 0x05;
inline constexpr std::uint8_t kRepCommandNotSupported = 0x07;
inline constexpr std::uint8_t kRepAddressNotSupported = 0x08;

inline constexpr std::uint8_t kCmdConnect = 1;
inline constexpr std::uint8_t kCmdUdpAssociate = 3;

inline constexpr std::uint8_t kAtypIPv4 = 1;
inline constexpr std::uint8_t kAtypDomain = 3;
inline constexpr std::uint8_t kAtypIPv6 = 4;

// At least two bytes starting with version 5; the offered methods do not matter.
bool validGreeting(ByteView greeting);

// A destination as the client named it, mapped to the tunnel's address types.
struct SocksAddress {
  std::uint8_t atyp = 0;        // SOCKS5 ATYP
  std::uint8_t tunnelType = 0;  // 1 IPv4, 2 domain, 3 IPv6
  Bytes addr;                   // 4 or 16 bytes, or the name without its length byte
  std::uint16_t port = 0;
  // Dotted IPv4, IPv6 text (IPv4-mapped in dotted form), or the name as received.
  std::string host() const;
};

enum class RequestVerdict { kTooShort, kConnect, kUdpAssociate, kBadCommand, kBadAddressType };

struct SocksRequest {
  RequestVerdict verdict = RequestVerdict::kTooShort;
  SocksAddress dest;  // for kConnect
};

// The request as one read delivered it. Fewer than 7 bytes, or fewer than the address needs, is
// kTooShort; the address is only looked at for CONNECT.
SocksRequest parseRequest(ByteView req);

// VER, REP, RSV, ATYP 1, then the IPv4 address and port.
std::array<std::uint8_t, 10> buildReply(std::uint8_t rep, std::array<std::uint8_t, 4> addr = {},
                                        std::uint16_t port = 0);

enum class DatagramVerdict { kTooShort, kFragmented, kBadAddressType, kOk };

struct SocksDatagram {
  DatagramVerdict verdict = DatagramVerdict::kTooShort;
  std::uint8_t frag = 0;
  std::uint8_t atyp = 0;
  SocksAddress dest;
  ByteView data;  // points into the parsed datagram
};

SocksDatagram parseDatagram(ByteView dgram);

// The reply header for datagrams coming back from `host`:`port` as the client addressed them.
Bytes buildUDPHeader(std::uint8_t atyp, const std::string& host, std::uint16_t port);

}  // namespace vestral::engine
