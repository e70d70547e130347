// Browser-shaped ClientHello messages. Profiles are data; a builder fixes everything that varies
// per connection when it is made (GREASE values, extension order, the random profile's choices),
// so a retried hello after HelloRetryRequest keeps the same order and GREASE values.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/random.hpp"

namespace vestral::tls {

// kChrome..kEdge imitate the older browsers (Chrome 133, Firefox 120, Safari 16, Edge 85);
// kChrome156 and kFirefox153 current ones.
enum class ProfileId { kChrome, kFirefox, kSafari, kEdge, kRandom, kChrome156, kFirefox153 };

// Named groups the engine can make key shares for.
inline constexpr std::uint16_t kGroupSecp256r1 = 0x0017;
inline constexpr std::uint16_t kGroupSecp384r1 = 0x0018;
inline constexpr std::uint16_t kGroupX25519 = 0x001d;
inline constexpr std::uint16_t kGroupX25519MLKEM768 = 0x11ec;

struct KeyShare {
  std::uint16_t group = 0;
  Bytes keyExchange;  // X25519MLKEM768: ML-KEM-768 encapsulation key (1184) then X25519 (32)
};

// What the hello offered, so the engine can refuse a server choice it did not allow.
struct HelloOffer {
  std::vector<std::uint16_t> cipherSuites;      // without GREASE
  std::vector<std::uint16_t> supportedGroups;   // without GREASE
  std::vector<std::uint16_t> signatureSchemes;  // without GREASE
  std::vector<std::uint16_t> certCompression;   // 1 zlib, 2 brotli, 3 zstd
  std::vector<std::uint16_t> versions;          // without GREASE, e.g. 0x0304, 0x0303
  std::vector<std::string> alpn;                // after any replacement
  std::vector<std::uint16_t> extensions;        // extension types sent, without GREASE
  std::vector<std::uint16_t> keyShareGroups;    // groups a key share was sent for, without GREASE
  std::uint16_t alpsCodepoint = 0;              // 0x44cd or 0x4469 when ALPS was offered, else 0
  std::vector<std::string> alpsProtocols;       // protocols ALPS was offered for
  Bytes alpsSettings;  // what our EncryptedExtensions carries when a server negotiates ALPS
};

// The per-connection GREASE values (each 0x?a?a).
struct GreaseValues {
  std::uint16_t cipher = 0;
  std::uint16_t group = 0;    // supported_groups and the one-byte key share
  std::uint16_t ext1 = 0;     // first GREASE extension, empty body
  std::uint16_t ext2 = 0;     // second GREASE extension, body 00; never equal to ext1
  std::uint16_t version = 0;  // supported_versions
  std::uint16_t sigalg = 0;   // signature_algorithms, for profiles that put GREASE there
};

// The contents of a GREASE encrypted_client_hello extension.
struct EchGreaseChoice {
  std::uint16_t aeadId = 0x0001;
  std::uint8_t configId = 0;
  std::array<std::uint8_t, 32> enc{};  // an X25519 public key
  Bytes payload;
};

// Per-connection choices the caller fixes instead of letting the builder draw them, to reproduce a
// known hello byte for byte. Unset fields are drawn as usual.
struct HelloPins {
  std::optional<GreaseValues> grease;
  bool canonicalOrder = false;  // keep the profile's table order instead of its permutation
  std::optional<EchGreaseChoice> ech;
};

struct HelloInputs {
  std::string serverName;                        // no SNI is sent for an IP address
  std::optional<std::vector<std::string>> alpn;  // non-empty: replaces the ALPN list in place
  std::array<std::uint8_t, 32> random{};
  Bytes sessionId;                  // 32 bytes
  std::vector<KeyShare> keyShares;  // for keyShareGroups(), in that order
  Bytes cookie;                     // from a HelloRetryRequest, else empty
};

class HelloBuilder {
 public:
  virtual ~HelloBuilder() = default;

  // Groups that get a key share in the first hello, in the order the hello lists them.
  virtual std::vector<std::uint16_t> keyShareGroups() const = 0;
  // The whole ClientHello handshake message: type 1, 24-bit length, body.
  // For the second hello after HelloRetryRequest pass the requested group's share alone (or the
  // first hello's shares when the request named no group) and the cookie, if any; everything else
  // is as in the first. Order, GREASE values and the GREASE ECH bytes are those of the first hello;
  // the cookie goes where the imitated browser puts it. Fails on shares that fit neither form,
  // ALPN names of 0 or over 255 bytes, a session id over 32 bytes or a hello over its length
  // fields.
  virtual Result<Bytes> build(const HelloInputs& in) = 0;
  // Valid after build().
  virtual const HelloOffer& offer() const = 0;
  // Whether the x25519 share must be the same key as the x25519 half of the X25519MLKEM768
  // share, as Firefox sends it.
  virtual bool reusesX25519Key() const { return false; }
};

// Draws everything that varies per connection from `random` now; `random` is not kept.
std::unique_ptr<HelloBuilder> makeHelloBuilder(ProfileId profile, RandomSource& random);
std::unique_ptr<HelloBuilder> makeHelloBuilder(ProfileId profile, RandomSource& random,
                                               const HelloPins& pins);

// The server name as sent in SNI: trailing dots removed; empty when `serverName` is empty or an
// IPv4/IPv6 literal (optionally in brackets, optionally with a %zone), for which no SNI is sent.
std::string sniHostName(std::string_view serverName);

}  // namespace vestral::tls
