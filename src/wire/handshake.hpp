// The handshake packet that opens every tunnel stream, the server's response hash and the key
// derivation shared with the frame stream. Pure computations over their inputs and randomness.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "auth/uuid.hpp"
#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/random.hpp"
#include "wire/address.hpp"

namespace vestral::wire {

inline constexpr std::size_t saltLen = 16;
inline constexpr std::size_t nonceLen = 12;
inline constexpr std::size_t gcmTagLen = 16;
inline constexpr std::size_t timestampLen = 8;
inline constexpr int minInitPad = 32;
inline constexpr int maxInitPad = 64;
inline constexpr int minPadding = 64;
inline constexpr int maxPadding = 512;

// Server side: how far a handshake's timestamp may be from the server's clock, and the cache of
// seen handshakes that refuses a replay within that window.
inline constexpr std::chrono::seconds replayWindow{120};
inline constexpr std::size_t replayCacheKeyLen = 28;
// A packet stamped at the far edge of the window stays acceptable for twice the window, so the
// cache must remember it at least that long, with a margin for clock steps.
inline constexpr std::chrono::seconds replayCacheTTL{2 * replayWindow + std::chrono::seconds(30)};
inline constexpr std::chrono::seconds replayCacheSweepInterval{30};

inline constexpr std::size_t kResponseHashLen = 32;
inline constexpr std::size_t kKeyLen = 32;

// Client and server must agree on these byte for byte; changing one breaks every peer.
inline constexpr std::string_view kHandshakeLabel = "vestral-hs-v1";
inline constexpr std::string_view kFrameLabel = "vestral-fr-v1";
inline constexpr std::string_view kResponseLabel = "vestral-resp-v1";
static_assert(kHandshakeLabel.size() == 13 && kFrameLabel.size() == 13 && kResponseLabel.size() == 15);

using Key = std::array<std::uint8_t, kKeyLen>;
using ResponseHash = std::array<std::uint8_t, kResponseHashLen>;

inline constexpr std::uint8_t kCommandTcp = 1;
inline constexpr std::uint8_t kCommandUdp = 2;

struct HandshakePayload {
  std::int64_t Timestamp = 0;  // seconds since the Unix epoch
  std::uint8_t Command = 0;
  std::uint8_t AddrType = 0;
  Bytes Addr;  // 4 or 16 address bytes, or the domain name without a length byte
  std::uint16_t Port = 0;
};

struct EncodedHandshake {
  Bytes packet;
  Bytes salt;  // a copy of the packet's salt: for the response check and the frame stream
};

// prefix (32..64 random bytes) | salt | nonce | AES-256-GCM(plaintext) | tag
Result<EncodedHandshake> EncodeHandshake(const auth::UUID& uuid, const HandshakePayload& payload,
                                         RandomSource& rng = systemRandom());

// HMAC-SHA256 keyed with the uuid over salt || kResponseLabel.
ResponseHash ComputeResponseHash(const auth::UUID& uuid, ByteView salt);

// HKDF-SHA256 with the uuid as input keying material; errors read "hkdf derive: ...".
Result<Key> deriveKey(const auth::UUID& uuid, ByteView salt, std::string_view info);

// AES-256-GCM with a 12-byte nonce and no additional data; the tag follows the ciphertext.
Result<Bytes> sealAes256Gcm(const Key& key, ByteView nonce, ByteView plaintext);
// The inverse; fails when the tag does not authenticate.
Result<Bytes> openAes256Gcm(const Key& key, ByteView nonce, ByteView sealed);

}  // namespace vestral::wire
