// Thin owners and helpers over OpenSSL libcrypto for the TLS 1.3 engine: hashes, HKDF with
// TLS labels, and the three AEADs. The TLS 1.2 pieces are in tls12.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/bytes.hpp"
#include "core/gather.hpp"

namespace vestral::tls {

struct EvpPkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct EvpMdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct EvpCipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

inline constexpr std::size_t kMaxHashBytes = 64;

// The TLS 1.3 cipher suites this engine implements.
inline constexpr std::uint16_t kAes128GcmSha256 = 0x1301;
inline constexpr std::uint16_t kAes256GcmSha384 = 0x1302;
inline constexpr std::uint16_t kChaCha20Poly1305Sha256 = 0x1303;

struct SuiteInfo {
  std::uint16_t id;
  const EVP_MD* md;        // transcript and HKDF hash
  const EVP_CIPHER* aead;  // fetched once, shared
  std::size_t keyBytes;
  std::size_t hashBytes;
};
// Null for a suite that is not a TLS 1.3 suite this engine knows.
const SuiteInfo* findSuite(std::uint16_t id);

// HKDF-Extract(salt, ikm) into `out` (hash-sized).
void hkdfExtract(const EVP_MD* md, ByteView salt, ByteView ikm, std::span<std::uint8_t> out);
// HKDF-Expand-Label(secret, "tls13 " + label, context, out.size()).
void hkdfExpandLabel(const EVP_MD* md, ByteView secret, std::string_view label, ByteView context,
                     std::span<std::uint8_t> out);
void hmac(const EVP_MD* md, ByteView key, ByteView data, std::span<std::uint8_t> out);

// A running transcript hash that can be read at any point without disturbing it.
class TranscriptHash {
 public:
  // Until the hash is chosen, messages are kept verbatim.
  void add(ByteView message);
  void select(const EVP_MD* md);
  // After a HelloRetryRequest: replace ClientHello1 by message_hash(Hash(ClientHello1)).
  void restartWithMessageHash();
  std::size_t current(std::span<std::uint8_t, kMaxHashBytes> out) const;
  std::size_t size() const;
  bool selected() const { return ctx_ != nullptr; }

 private:
  const EVP_MD* md_ = nullptr;
  MdCtxPtr ctx_;
  Bytes pending_;
};

// One direction's record protection: key, static IV and sequence number.
class RecordCipher {
 public:
  static constexpr std::size_t kTagBytes = 16;

  void setKey(const SuiteInfo& suite, ByteView trafficSecret);
  bool active() const { return ctx_ != nullptr; }
  // Encrypts `data` in place and writes the tag to `tag`; `aad` is the record header.
  bool seal(ByteView aad, std::span<std::uint8_t> data, std::span<std::uint8_t, kTagBytes> tag);
  // Encrypts the next `n` bytes of `src` followed by `innerType` (a TLS 1.3 record's plaintext)
  // into `out` (n + 1 bytes) in one pass, and writes the tag to `tag`.
  bool sealFrom(ByteView aad, GatherCursor& src, std::size_t n, std::uint8_t innerType,
                std::span<std::uint8_t> out, std::span<std::uint8_t, kTagBytes> tag);
  // Decrypts `data` (without tag) in place; false when authentication fails.
  bool open(ByteView aad, std::span<std::uint8_t> data, std::span<const std::uint8_t, kTagBytes> tag) {
    return open(aad, data, data.data(), tag);
  }
  // The same into `out` (room for data.size() bytes, the same place or apart from `data`); on
  // failure `out` holds unauthenticated bytes that must not be used.
  bool open(ByteView aad, ByteView data, std::uint8_t* out, std::span<const std::uint8_t, kTagBytes> tag);
  std::uint64_t sequence() const { return seq_; }

 private:
  void nonce(std::uint8_t out[12]) const;
  CipherCtxPtr ctx_;
  std::uint8_t iv_[12] = {};
  std::uint64_t seq_ = 0;
};

}  // namespace vestral::tls
