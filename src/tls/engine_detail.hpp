// Wire constants and small helpers the client engine's files share; not part of its interface.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <openssl/evp.h>

#include "core/bytes.hpp"
#include "tls/crypto.hpp"

namespace vestral::tls::engine_detail {

// Record content types, the value of the record header's type byte; handleRecord12 tests these
// before decrypting or dispatching.
inline constexpr std::uint8_t kChangeCipherSpec = 20;
inline constexpr std::uint8_t kAlertRecord = 21;
inline constexpr std::uint8_t kHandshakeRecord = 22;
inline constexpr std::uint8_t kApplicationData = 23;

// Handshake message types, the first byte of each handshake message as handshakeMessage writes it.
inline constexpr std::uint8_t kHelloRequest = 0;
inline constexpr std::uint8_t kServerHello = 2;
inline constexpr std::uint8_t kNewSessionTicket = 4;
inline constexpr std::uint8_t kEncryptedExtensions = 8;
inline constexpr std::uint8_t kCertificate = 11;
inline constexpr std::uint8_t kServerKeyExchange = 12;
inline constexpr std::uint8_t kCertificateRequest = 13;
inline constexpr std::uint8_t kServerHelloDone = 14;
inline constexpr std::uint8_t kCertificateVerify = 15;
inline constexpr std::uint8_t kClientKeyExchange = 16;
inline constexpr std::uint8_t kFinished = 20;
inline constexpr std::uint8_t kCertificateStatus = 22;
inline constexpr std::uint8_t kKeyUpdate = 24;
inline constexpr std::uint8_t kCompressedCertificate = 25;

// Extension type codes, compared with the ServerHello's extensions and with the offer's extension
// list.
inline constexpr std::uint16_t kExtServerName = 0;
inline constexpr std::uint16_t kExtStatusRequest = 5;
inline constexpr std::uint16_t kExtSupportedGroups = 10;
inline constexpr std::uint16_t kExtEcPointFormats = 11;
inline constexpr std::uint16_t kExtAlpn = 16;
inline constexpr std::uint16_t kExtSct = 18;
inline constexpr std::uint16_t kExtExtendedMasterSecret = 23;
inline constexpr std::uint16_t kExtRecordSizeLimit = 28;
inline constexpr std::uint16_t kExtSessionTicket = 35;
inline constexpr std::uint16_t kExtPreSharedKey = 41;
inline constexpr std::uint16_t kExtSupportedVersions = 43;
inline constexpr std::uint16_t kExtCookie = 44;
inline constexpr std::uint16_t kExtKeyShare = 51;
inline constexpr std::uint16_t kExtAlpsOld = 0x4469;
inline constexpr std::uint16_t kExtAlpsNew = 0x44cd;
inline constexpr std::uint16_t kExtEch = 0xfe0d;
inline constexpr std::uint16_t kExtRenegotiationInfo = 0xff01;

// 1 << 18 is 262144 bytes.
inline constexpr std::size_t kMaxHandshakeMessage = 1 << 18;

template <typename T>
bool contains(const std::vector<T>& v, const T& x) {
  // A linear scan, so each call costs one comparison per element.
  return std::find(v.begin(), v.end(), x) != v.end();
}

struct Extension {
  std::uint16_t type;
  ByteView body;
};

// Splits an extension block; false on malformed input or a repeated type.
inline bool parseExtensions(ByteReader r, std::vector<Extension>& out) {
  // Each entry is a 16-bit type and then a 16-bit length-prefixed body, and the loop runs until
  // the reader is used up. An empty block adds nothing and returns true. A truncated entry returns
  // false but leaves the entries before it in `out`.
  while (!r.empty()) {
    std::uint16_t type = 0;
    ByteReader body;
    if (!r.u16(type) || !r.prefixed16(body)) return false;
    // The duplicate check also covers entries already in `out` before the call, and it costs one
    // pass over `out` per entry.
    for (const auto& e : out) {
      if (e.type == type) return false;
    }
    // The stored body is a view taken from the reader, not a copy.
    out.push_back({type, body.rest()});
  }
  return true;
}

// A parsed ServerHello, before the version it chose is known.
struct ServerHelloView {
  std::uint16_t legacyVersion;
  ByteView random;
  ByteView sessionId;
  std::uint16_t suiteId;
  std::uint8_t compression;
  // A reference, so a ServerHelloView must not outlive the vector it was built from.
  const std::vector<Extension>& extensions;
};

inline Bytes handshakeMessage(std::uint8_t type, ByteView body) {
  Bytes msg;
  ByteWriter w(msg);
  w.u8(type);
  // A type byte, a 24-bit length and then the body: a 12-byte Finished body becomes 16 bytes, 20,
  // 0, 0, 12 and then the body.
  w.prefixed24([&](ByteWriter& b) { b.bytes(body); });
  return msg;
}

}  // namespace vestral::tls::engine_detail
