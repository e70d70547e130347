// The TLS 1.2 pieces the engine needs besides its state machine: the cipher suites it implements
// (ECDHE with an AEAD), the PRF and what is derived from it, and AEAD record protection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/bytes.hpp"
#include "tls/crypto.hpp"

namespace vestral::tls::tls12 {

enum class Auth { kRsa, kEcdsa };

struct Suite {
  std::uint16_t id;
  const char* name;
  Auth auth;
  const EVP_MD* prfMd;     // PRF and handshake hash
  const EVP_CIPHER* aead;  // fetched once, shared
  std::size_t keyBytes;
  std::size_t fixedIvBytes;  // 4 for GCM (salt before an explicit nonce), 12 for ChaCha20-Poly1305
  bool explicitNonce;
};

// Null for a suite this engine does not implement in TLS 1.2.
const Suite* findSuite(std::uint16_t id);
// The IANA name of a TLS 1.2 suite browsers offer, or null.
const char* suiteName(std::uint16_t id);

inline constexpr std::size_t kMasterSecretBytes = 48;
inline constexpr std::size_t kVerifyDataBytes = 12;

// P_hash(secret, label + seed) of RFC 5246, section 5, filling `out`.
void prf(const EVP_MD* md, ByteView secret, std::string_view label, ByteView seed, std::span<std::uint8_t> out);

// The master secret, from the session hash with extended master secret (RFC 7627), otherwise from
// both randoms.
void masterSecret(const EVP_MD* md, ByteView preMaster, ByteView clientRandom, ByteView serverRandom,
                  std::span<std::uint8_t, kMasterSecretBytes> out);
void extendedMasterSecret(const EVP_MD* md, ByteView preMaster, ByteView sessionHash,
                          std::span<std::uint8_t, kMasterSecretBytes> out);

struct KeyBlock {
  std::array<std::uint8_t, 32> clientKey{};
  std::array<std::uint8_t, 32> serverKey{};
  std::array<std::uint8_t, 12> clientIv{};
  std::array<std::uint8_t, 12> serverIv{};
  ~KeyBlock();
};
// key_block = PRF(master, "key expansion", server_random + client_random), cut for an AEAD suite.
void deriveKeyBlock(const Suite& suite, ByteView master, ByteView clientRandom, ByteView serverRandom, KeyBlock& out);

// verify_data of a Finished message: `label` is "client finished" or "server finished".
void finishedVerifyData(const EVP_MD* md, ByteView master, std::string_view label, ByteView handshakeHash,
                        std::span<std::uint8_t, kVerifyDataBytes> out);

// One direction's record protection: AES-GCM with an 8-byte explicit nonce after the header, or
// ChaCha20-Poly1305 with the sequence number XORed into the IV. The additional data is
// seq_num + type + version + plaintext length.
class RecordProtection {
 public:
  static constexpr std::size_t kTagBytes = 16;

  void setKey(const Suite& suite, ByteView key, ByteView iv);
  bool active() const { return ctx_ != nullptr; }
  // Bytes between the record header and the ciphertext.
  std::size_t prefixBytes() const { return explicitNonce_ ? 8 : 0; }
  std::size_t overhead() const { return prefixBytes() + kTagBytes; }
  // `record` is header + prefixBytes() + plaintext + kTagBytes with the header filled in; the
  // plaintext is encrypted in place and the nonce and tag written.
  bool seal(std::span<std::uint8_t> record);
  // `record` is a whole record; on success returns the plaintext (decrypted in place).
  std::optional<std::span<std::uint8_t>> open(std::span<std::uint8_t> record);
  std::uint64_t sequence() const { return seq_; }

 private:
  void additionalData(std::uint8_t out[13], const std::uint8_t* header, std::size_t plainLen) const;
  CipherCtxPtr ctx_;
  std::array<std::uint8_t, 12> iv_{};
  bool explicitNonce_ = false;
  std::uint64_t seq_ = 0;
};

}  // namespace vestral::tls::tls12
