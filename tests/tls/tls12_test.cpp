// The TLS 1.2 PRF against OpenSSL's own TLS1-PRF, and AEAD record protection on its own.
#include "tls/tls12.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>

#include <gtest/gtest.h>

namespace vestral::tls::tls12 {
namespace {

// Reference PRF through OpenSSL's TLS1-PRF KDF. That KDF takes label and seed as one seed
// parameter, so the label bytes are placed in front of the seed first. A failed derive is only a
// non-fatal expectation, and the output buffer is returned either way.
Bytes opensslPrf(const char* digest, ByteView secret, std::string_view label, ByteView seed, std::size_t n) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  Bytes labelSeed(label.begin(), label.end());
  labelSeed.insert(labelSeed.end(), seed.begin(), seed.end());
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<std::uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, labelSeed.data(), labelSeed.size()),
      OSSL_PARAM_construct_end(),
  };
  Bytes out(n);
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), n, params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

// Deterministic bytes stepping by 7 and wrapping at 256, e.g. counting(3, 1) gives 1, 8, 15.
Bytes counting(std::size_t n, std::uint8_t start) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + 7 * i);
  return b;
}

TEST(Tls12, PrfMatchesOpenSsl) {
  struct Case {
    const char* digest;
    const EVP_MD* md;
    std::size_t secret, seed, out;
    const char* label;
  };
  // Output sizes against the digest: 12 is under one 32-byte SHA-256 output, 48 with SHA-384 is
  // exactly one output, and 65 with SHA-256 needs three outputs with only the first byte of the
  // third kept.
  const Case cases[] = {
      {"SHA256", EVP_sha256(), 48, 64, 12, "client finished"},
      {"SHA256", EVP_sha256(), 32, 64, 48, "master secret"},
      {"SHA384", EVP_sha384(), 48, 48, 48, "extended master secret"},
      {"SHA384", EVP_sha384(), 48, 64, 88, "key expansion"},  // several output blocks, last one cut
      {"SHA256", EVP_sha256(), 97, 0, 65, "x"},                // secret longer than a block, no seed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Different start values keep the secret and seed bytes from matching.
    const Bytes secret = counting(c.secret, 1), seed = counting(c.seed, 99);
    Bytes ours(c.out);
    prf(c.md, secret, c.label, seed, ours);
    EXPECT_EQ(ours, opensslPrf(c.digest, secret, c.label, seed, c.out));
  }
}

TEST(Tls12, RecordProtectionRoundTripAndTampering) {
  for (std::uint16_t id : {0xc02f, 0xc030, 0xcca8}) {
    SCOPED_TRACE(id);
    const Suite& suite = *findSuite(id);
    const Bytes key = counting(32, 5), iv = counting(12, 9);
    RecordProtection seal, open;
    seal.setKey(suite, key, iv);
    open.setKey(suite, key, iv);
    // Builds an application-data record (type 23, version 3,3) whose length field already counts
    // the overhead. It leaves prefixBytes free after the header, copies the text, then grows the
    // record to its full size for seal to fill in place. For "first" under GCM, overhead is 24 (34
    // - 5 - 5), so the length is 29.
    auto record = [&](std::string_view text) {
      const std::size_t len = seal.overhead() + text.size();
      Bytes r = {23, 3, 3, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
      r.resize(5 + seal.prefixBytes());
      r.insert(r.end(), text.begin(), text.end());
      r.resize(5 + len);
      EXPECT_TRUE(seal.seal(r));
      return r;
    };
    // Sealing order fixes the sequence numbers: first is 0, second is 1.
    Bytes first = record("first"), second = record("second");
    // GCM carries the sequence number as its explicit nonce; ChaCha20-Poly1305 sends no nonce.
    EXPECT_EQ(first.size(), 5 + 5 + 16 + (suite.explicitNonce ? 8u : 0u));
    if (suite.explicitNonce) {
      EXPECT_EQ(Bytes(second.begin() + 5, second.begin() + 13), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
    }
    // Out of order fails: the sequence number is authenticated.
    Bytes copy = second;
    // The rejected record must not advance the receiver, since first still opens after it.
    EXPECT_FALSE(open.open(copy));
    auto plain = open.open(first);
    ASSERT_TRUE(plain);
    EXPECT_EQ(asText(*plain), "first");
    Bytes tampered = second;
    tampered[2] ^= 1;  // the header is authenticated too
    EXPECT_FALSE(open.open(tampered));
    // The untouched second record opens after the tampered copy failed, so that failure did not
    // advance the sequence either.
    EXPECT_TRUE(open.open(second));
  }
  // suiteName knows suites that findSuite, and so RecordProtection, does not offer.
  EXPECT_EQ(findSuite(0xc013), nullptr);
  EXPECT_STREQ(suiteName(0xc013), "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA");
}

}  // namespace
}  // namespace vestral::tls::tls12
