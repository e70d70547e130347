/*
 * Implements the TLS 1.2 cryptography around the handshake. findSuite maps a suite id to its PRF
 * hash and AEAD cipher, and prf derives the master secret, the key block and the Finished
 * verify_data. RecordProtection then seals or opens records in place for one direction, with
 * setKey called before any seal or open. Each RecordProtection keeps a cipher context, an IV and a
 * sequence number that advances once per successful record.
 */
#include "tls/tls12.hpp"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

namespace vestral::tls::tls12 {
namespace {

struct Named {
  std::uint16_t id;
  const char* name;
};
// Everything the browser profiles offer for TLS 1.2, implemented or not.
constexpr Named kNames[] = {
    {0xc02b, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
    {0xc02c, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
    {0xc02f, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
    {0xc030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
    {0xcca8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
    {0xcca9, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"},
    {0xc009, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA"},
    {0xc00a, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA"},
    {0xc013, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
    {0xc014, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA"},
    {0xc008, "TLS_ECDHE_ECDSA_WITH_3DES_EDE_CBC_SHA"},
    {0xc012, "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA"},
    {0x009c, "TLS_RSA_WITH_AES_128_GCM_SHA256"},
    {0x009d, "TLS_RSA_WITH_AES_256_GCM_SHA384"},
    {0x002f, "TLS_RSA_WITH_AES_128_CBC_SHA"},
    {0x0035, "TLS_RSA_WITH_AES_256_CBC_SHA"},
    {0x000a, "TLS_RSA_WITH_3DES_EDE_CBC_SHA"},
};

// Returns null when the OpenSSL provider lacks the cipher. findSuite then treats that suite as
// unimplemented.
const EVP_CIPHER* fetchCipher(const char* name) { return EVP_CIPHER_fetch(nullptr, name, nullptr); }

}  // namespace

const Suite* findSuite(std::uint16_t id) {
  // Built once, on the first call. The ChaCha20-Poly1305 suites use a 12-byte fixed IV and no
  // explicit nonce. The GCM suites use a 4-byte salt followed by an 8-byte explicit nonce.
  static const std::array<Suite, 6> kSuites = {
      Suite{0xc02b, kNames[0].name, Auth::kEcdsa, EVP_sha256(), fetchCipher("AES-128-GCM"), 16, 4, true},
      Suite{0xc02c, kNames[1].name, Auth::kEcdsa, EVP_sha384(), fetchCipher("AES-256-GCM"), 32, 4, true},
      Suite{0xc02f, kNames[2].name, Auth::kRsa, EVP_sha256(), fetchCipher("AES-128-GCM"), 16, 4, true},
      Suite{0xc030, kNames[3].name, Auth::kRsa, EVP_sha384(), fetchCipher("AES-256-GCM"), 32, 4, true},
      Suite{0xcca8, kNames[4].name, Auth::kRsa, EVP_sha256(), fetchCipher("ChaCha20-Poly1305"), 32, 12, false},
      Suite{0xcca9, kNames[5].name, Auth::kEcdsa, EVP_sha256(), fetchCipher("ChaCha20-Poly1305"), 32, 12, false},
  };
  for (const auto& s : kSuites) {
    // A known suite whose cipher could not be fetched is reported as unimplemented.
    if (s.id == id) return s.aead ? &s : nullptr;
  }
  return nullptr;
}

// Covers every entry in kNames, including the CBC, 3DES and RSA key-exchange suites that findSuite
// never returns.
const char* suiteName(std::uint16_t id) {
  for (const auto& n : kNames) {
    if (n.id == id) return n.name;
  }
  return nullptr;
}

void prf(const EVP_MD* md, ByteView secret, std::string_view label, ByteView seed, std::span<std::uint8_t> out) {
  Bytes labelSeed(label.begin(), label.end());
  labelSeed.insert(labelSeed.end(), seed.begin(), seed.end());
  // Example: a 48-byte master secret with SHA-256 takes two rounds, a full 32-byte block and then
  // 16 bytes of a second block.
  const auto hashBytes = static_cast<std::size_t>(EVP_MD_get_size(md));
  // A(i) = HMAC(secret, A(i-1)), A(0) = label + seed; each output block is HMAC(secret, A(i) + label + seed).
  std::array<std::uint8_t, kMaxHashBytes> a{}, block{};
  hmac(md, secret, labelSeed, a);
  // One buffer is reused each round, holding A(i) followed by label + seed.
  Bytes input(hashBytes + labelSeed.size());
  std::size_t done = 0;
  while (done < out.size()) {
    std::memcpy(input.data(), a.data(), hashBytes);
    std::memcpy(input.data() + hashBytes, labelSeed.data(), labelSeed.size());
    hmac(md, secret, input, block);
    const std::size_t take = std::min(hashBytes, out.size() - done);
    std::memcpy(out.data() + done, block.data(), take);
    done += take;
    // Advances A for the next block. It also runs after the last block, and that value is simply
    // discarded.
    hmac(md, secret, ByteView(a.data(), hashBytes), a);
  }
  OPENSSL_cleanse(block.data(), block.size());
  OPENSSL_cleanse(a.data(), a.size());
}

void masterSecret(const EVP_MD* md, ByteView preMaster, ByteView clientRandom, ByteView serverRandom,
                  std::span<std::uint8_t, kMasterSecretBytes> out) {
  // The master secret seeds with the client random first. The key block reverses this order.
  Bytes seed(clientRandom.begin(), clientRandom.end());
  seed.insert(seed.end(), serverRandom.begin(), serverRandom.end());
  prf(md, preMaster, "master secret", seed, out);
}

void extendedMasterSecret(const EVP_MD* md, ByteView preMaster, ByteView sessionHash,
                          std::span<std::uint8_t, kMasterSecretBytes> out) {
  prf(md, preMaster, "extended master secret", sessionHash, out);
}

KeyBlock::~KeyBlock() {
  OPENSSL_cleanse(clientKey.data(), clientKey.size());
  OPENSSL_cleanse(serverKey.data(), serverKey.size());
}

void deriveKeyBlock(const Suite& suite, ByteView master, ByteView clientRandom, ByteView serverRandom, KeyBlock& out) {
  // The server random comes first here, the opposite of masterSecret.
  Bytes seed(serverRandom.begin(), serverRandom.end());
  seed.insert(seed.end(), clientRandom.begin(), clientRandom.end());
  // AEAD suites have no MAC keys: client key, server key, client IV, server IV.
  const std::size_t k = suite.keyBytes, iv = suite.fixedIvBytes;
  // Sized for the largest case, ChaCha20-Poly1305: 2*32 + 2*12 = 88 bytes. AES-128-GCM uses 2*16 +
  // 2*4 = 40 of them.
  std::array<std::uint8_t, 2 * 32 + 2 * 12> block{};
  prf(suite.prfMd, master, "key expansion", seed, std::span(block.data(), 2 * k + 2 * iv));
  std::memcpy(out.clientKey.data(), block.data(), k);
  std::memcpy(out.serverKey.data(), block.data() + k, k);
  std::memcpy(out.clientIv.data(), block.data() + 2 * k, iv);
  std::memcpy(out.serverIv.data(), block.data() + 2 * k + iv, iv);
  OPENSSL_cleanse(block.data(), block.size());
}

void finishedVerifyData(const EVP_MD* md, ByteView master, std::string_view label, ByteView handshakeHash,
                        std::span<std::uint8_t, kVerifyDataBytes> out) {
  prf(md, master, label, handshakeHash, out);
}

void RecordProtection::setKey(const Suite& suite, ByteView key, ByteView iv) {
  // The context is created once and reused on rekey. Passing -1 leaves the direction unset; each
  // seal or open supplies the direction and nonce per record.
  if (!ctx_) ctx_.reset(EVP_CIPHER_CTX_new());
  EVP_CipherInit_ex(ctx_.get(), suite.aead, nullptr, key.first(suite.keyBytes).data(), nullptr, -1);
  // Zero-filling matters for GCM, where only the 4-byte salt is copied. The remaining 8 bytes are
  // overwritten by the explicit nonce of each record.
  iv_.fill(0);
  std::memcpy(iv_.data(), iv.data(), suite.fixedIvBytes);
  explicitNonce_ = suite.explicitNonce;
  // The sequence number restarts at 0 with every new key.
  seq_ = 0;
}

void RecordProtection::additionalData(std::uint8_t out[13], const std::uint8_t* header, std::size_t plainLen) const {
  // Example: seq 1, header 17 03 03 and 300 plaintext bytes give 00 00 00 00 00 00 00 01 17 03 03
  // 01 2C.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(seq_ >> (56 - 8 * i));
  out[8] = header[0];
  out[9] = header[1];
  out[10] = header[2];
  out[11] = static_cast<std::uint8_t>(plainLen >> 8);
  out[12] = static_cast<std::uint8_t>(plainLen);
}

bool RecordProtection::seal(std::span<std::uint8_t> record) {
  constexpr std::size_t kHeader = 5;
  // The record must hold at least the header, the prefix and the tag. An empty plaintext is
  // allowed.
  if (record.size() < kHeader + overhead()) return false;
  const std::size_t plainLen = record.size() - kHeader - overhead();
  std::uint8_t nonce[12];
  std::memcpy(nonce, iv_.data(), 12);
  if (explicitNonce_) {
    // The sequence number is a nonce that never repeats under one key.
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(seq_ >> (56 - 8 * i));
    std::memcpy(record.data() + kHeader, nonce + 4, 8);
  } else {
    // The sequence number is XORed big-endian into the last 8 IV bytes. For example, seq 1 flips
    // the lowest bit of byte 11.
    for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(seq_ >> (8 * i));
  }
  std::uint8_t aad[13];
  additionalData(aad, record.data(), plainLen);
  std::uint8_t* data = record.data() + kHeader + prefixBytes();
  int outl = 0;
  // Passing only the nonce and direction 1 (encrypt) keeps the cipher and key set by setKey.
  if (EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce, 1) != 1) return false;
  if (EVP_CipherUpdate(ctx_.get(), nullptr, &outl, aad, sizeof aad) != 1) return false;
  if (EVP_CipherUpdate(ctx_.get(), data, &outl, data, static_cast<int>(plainLen)) != 1) return false;
  if (EVP_CipherFinal_ex(ctx_.get(), data + outl, &outl) != 1) return false;
  // The tag lands right after the ciphertext. Every earlier step returns before the increment on
  // failure, so a failed seal leaves the sequence number unchanged.
  if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, kTagBytes, data + plainLen) != 1) return false;
  ++seq_;
  return true;
}

std::optional<std::span<std::uint8_t>> RecordProtection::open(std::span<std::uint8_t> record) {
  constexpr std::size_t kHeader = 5;
  if (record.size() < kHeader + overhead()) return std::nullopt;
  const std::size_t plainLen = record.size() - kHeader - overhead();
  std::uint8_t nonce[12];
  std::memcpy(nonce, iv_.data(), 12);
  if (explicitNonce_) {
    // With GCM the nonce is taken from the record itself, while the sequence number still enters
    // the additional data.
    std::memcpy(nonce + 4, record.data() + kHeader, 8);
  } else {
    for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(seq_ >> (8 * i));
  }
  std::uint8_t aad[13];
  additionalData(aad, record.data(), plainLen);
  std::uint8_t* data = record.data() + kHeader + prefixBytes();
  int outl = 0;
  if (EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce, 0) != 1) return std::nullopt;
  if (EVP_CipherUpdate(ctx_.get(), nullptr, &outl, aad, sizeof aad) != 1) return std::nullopt;
  if (EVP_CipherUpdate(ctx_.get(), data, &outl, data, static_cast<int>(plainLen)) != 1) return std::nullopt;
  // The tag has to be set before Final, which checks it. A mismatch makes Final fail, and no
  // plaintext is returned.
  if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, kTagBytes, data + plainLen) != 1) return std::nullopt;
  if (EVP_CipherFinal_ex(ctx_.get(), data + outl, &outl) != 1) return std::nullopt;
  // Only an authenticated record advances the sequence number.
  ++seq_;
  return std::span(data, plainLen);
}

}  // namespace vestral::tls::tls12
