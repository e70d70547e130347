// Profiles as data: the lists a hello offers and an ordered table of extension writers. One generic
// builder turns any profile into bytes; the browsers are constant tables, "random" draws one.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "tls/hello/client_hello.hpp"

namespace vestral::tls::hello {

// Placeholder in a profile's lists for the connection's GREASE value of that list's slot
// (cipher suites: cipher, groups and key shares: group, versions: version, signature
// algorithms: sigalg).
inline constexpr std::uint16_t kGrease = 0x0a0a;

inline constexpr bool isGrease(std::uint16_t v) {
  return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff);
}

namespace ext {
inline constexpr std::uint16_t kServerName = 0x0000;
inline constexpr std::uint16_t kStatusRequest = 0x0005;
inline constexpr std::uint16_t kSupportedGroups = 0x000a;
inline constexpr std::uint16_t kEcPointFormats = 0x000b;
inline constexpr std::uint16_t kSignatureAlgorithms = 0x000d;
inline constexpr std::uint16_t kAlpn = 0x0010;
inline constexpr std::uint16_t kSignedCertificateTimestamp = 0x0012;
inline constexpr std::uint16_t kPadding = 0x0015;
inline constexpr std::uint16_t kExtendedMasterSecret = 0x0017;
inline constexpr std::uint16_t kCompressCertificate = 0x001b;
inline constexpr std::uint16_t kRecordSizeLimit = 0x001c;
inline constexpr std::uint16_t kDelegatedCredentials = 0x0022;
inline constexpr std::uint16_t kSessionTicket = 0x0023;
inline constexpr std::uint16_t kSupportedVersions = 0x002b;
inline constexpr std::uint16_t kCookie = 0x002c;
inline constexpr std::uint16_t kPskKeyExchangeModes = 0x002d;
inline constexpr std::uint16_t kKeyShare = 0x0033;
inline constexpr std::uint16_t kAlpsOld = 0x4469;
inline constexpr std::uint16_t kAlpsNew = 0x44cd;
inline constexpr std::uint16_t kTrustAnchors = 0xca34;
inline constexpr std::uint16_t kEncryptedClientHello = 0xfe0d;
inline constexpr std::uint16_t kRenegotiationInfo = 0xff01;
}  // namespace ext

// Bodies that never vary.
namespace body {
inline constexpr std::array<std::uint8_t, 0> kEmpty{};
inline constexpr std::array<std::uint8_t, 1> kRenegotiationInfo{
    0x00};  // empty renegotiated_connection
inline constexpr std::array<std::uint8_t, 2> kPointFormats{0x01, 0x00};  // [uncompressed]
// ocsp, no responder ids, no request extensions
inline constexpr std::array<std::uint8_t, 5> kStatusRequest{0x01, 0, 0, 0, 0};
inline constexpr std::array<std::uint8_t, 2> kPskModes{0x01, 0x01};         // [psk_dhe_ke]
inline constexpr std::array<std::uint8_t, 2> kRecordSizeLimit{0x40, 0x01};  // 16385
}  // namespace body

enum class ExtKind : std::uint8_t {
  kGreaseFirst,           // type: GREASE ext1, empty body
  kGreaseSecond,          // type: GREASE ext2, body 00
  kServerName,            // left out when there is no name to send
  kFixed,                 // `body` as it is
  kSupportedGroups,       // from ProfileTable::supportedGroups
  kSignatureAlgorithms,   // from ProfileTable::signatureSchemes
  kDelegatedCredentials,  // from ProfileTable::delegatedCredentialSchemes
  kAlpn,                  // ProfileTable::alpn, or the caller's list in its place
  kAlps,                  // ProfileTable::alps, on the entry's own codepoint
  kKeyShare,              // ProfileTable::keyShareGroups with the caller's keys
  kSupportedVersions,     // from ProfileTable::versions
  kCompressCertificate,   // from ProfileTable::certCompression
  kEchGrease,             // GREASE encrypted_client_hello
  kCookie,                // only in a retried hello that echoes a cookie
  kPadding,               // always written last, when the length rule asks for it
};

struct ExtensionEntry {
  ExtKind kind = ExtKind::kFixed;
  std::uint16_t type = 0;                   // unused for the GREASE kinds
  std::span<const std::uint8_t> body = {};  // kFixed only
  bool movable = false;                     // takes part in the per-connection permutation
};

enum class PaddingRule : std::uint8_t {
  kNone,
  kTo512,  // a hello of 256..511 bytes is padded to 512 (at least a 1-byte body)
};

// Views into storage that outlives the builder (constant tables, or RandomLayout).
struct ProfileTable {
  std::span<const std::uint16_t> cipherSuites;
  std::span<const std::uint16_t> supportedGroups;
  std::span<const std::uint16_t> keyShareGroups;  // kGrease: a one-byte GREASE share
  std::span<const std::uint16_t> signatureSchemes;
  std::span<const std::uint16_t> delegatedCredentialSchemes;
  std::span<const std::uint16_t> versions;
  std::span<const std::uint16_t> certCompression;
  std::span<const std::string_view> alpn;
  bool alpnOnlyWhenForced = false;  // the ALPN slot stays empty unless the caller forces a list
  std::span<const std::string_view> alps;
  // The client's own ALPS data for the negotiated protocol, sent in its EncryptedExtensions. For
  // HTTP/2 Chromium sends none (ALPS is there for the server's settings and frames) and opens the
  // connection with its SETTINGS frame as always.
  std::span<const std::uint8_t> alpsSettings;
  std::span<const std::uint16_t> echAeadIds;
  std::span<const std::uint16_t> echPayloadLengths;
  std::span<const ExtensionEntry> extensions;
  PaddingRule padding = PaddingRule::kNone;
  bool x25519KeyInHybrid = false;  // the x25519 share reuses the hybrid share's x25519 key
};

// The browser tables (kRandom has none).
const ProfileTable& browserProfile(ProfileId profile);

// A randomised but browser-like layout, owning what its table points into.
struct RandomLayout {
  std::vector<std::uint16_t> cipherSuites, supportedGroups, keyShareGroups, signatureSchemes,
      versions, certCompression, echAeadIds, echPayloadLengths;
  std::vector<std::string_view> alpn, alps;
  std::vector<ExtensionEntry> extensions;
  ProfileTable table;
};
std::unique_ptr<RandomLayout> drawRandomLayout(RandomSource& random);

// A builder over any profile; `table` must outlive it.
std::unique_ptr<HelloBuilder> makeTableBuilder(const ProfileTable& table, RandomSource& random,
                                               const HelloPins& pins = {});

// Uniform draws from a Random (rejection sampling, no modulo bias).
std::uint32_t uniformBelow(RandomSource& random, std::uint32_t n);
bool coin(RandomSource& random, double p);

}  // namespace vestral::tls::hello
