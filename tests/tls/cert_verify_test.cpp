#include "tls/cert_verify.hpp"

#include <cstdio>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "test_pki.hpp"
#include "tls/system_trust.hpp"

namespace vestral::tls {
namespace {

using testing::KeyType;

struct Signer {
  X509Ptr cert;
  PkeyPtr key;
};

Signer load(const testing::CertFiles& files) {
  Signer s;
  FILE* f = std::fopen(files.cert.c_str(), "r");
  s.cert.reset(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  f = std::fopen(files.key.c_str(), "r");
  s.key.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return s;
}

Bytes signContent(EVP_PKEY* key, std::uint16_t scheme, ByteView hash) {
  Bytes content;
  ByteWriter w(content);
  for (int i = 0; i < 64; ++i) w.u8(0x20);
  w.text("TLS 1.3, server CertificateVerify");
  w.u8(0);
  w.bytes(hash);
  const EVP_MD* md = scheme == 0x0807 ? nullptr
                     : (scheme == 0x0503 || scheme == 0x0805) ? EVP_sha384()
                     : scheme == 0x0806                       ? EVP_sha512()
                                                              : EVP_sha256();
  MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, key);
  if ((scheme >> 8) == 8 && scheme != 0x0807) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  std::size_t n = 0;
  EVP_DigestSign(ctx.get(), nullptr, &n, content.data(), content.size());
  Bytes sig(n);
  EVP_DigestSign(ctx.get(), sig.data(), &n, content.data(), content.size());
  sig.resize(n);
  return sig;
}

TEST(CertificateVerify, EverySchemeForItsKeyOnly) {
  static testing::TestPki pki;
  struct Case {
    KeyType key;
    std::uint16_t scheme;
  };
  const Case cases[] = {
      {KeyType::kRsa2048, 0x0804}, {KeyType::kRsa2048, 0x0805}, {KeyType::kRsa2048, 0x0806},
      {KeyType::kP256, 0x0403},    {KeyType::kP384, 0x0503},    {KeyType::kEd25519, 0x0807},
  };
  const Bytes hash(32, 0x5a);
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("scheme {:04x}", c.scheme));
    const Signer s = load(pki.leaf(fmt::format("cv{:04x}", c.scheme), c.key, {"tls.test"}));
    Bytes sig = signContent(s.key.get(), c.scheme, hash);
    EXPECT_TRUE(verifyCertificateVerify(s.cert.get(), c.scheme, hash, sig));
    // Another transcript, a damaged signature, or the key under another scheme: refused.
    EXPECT_FALSE(verifyCertificateVerify(s.cert.get(), c.scheme, Bytes(32, 0x5b), sig));
    sig[sig.size() / 2] ^= 1;
    EXPECT_FALSE(verifyCertificateVerify(s.cert.get(), c.scheme, hash, sig));
    for (std::uint16_t other : {0x0403, 0x0503, 0x0804, 0x0809, 0x0807}) {
      if (other == c.scheme || (c.key == KeyType::kRsa2048 && (other >> 8) == 8 && other < 0x0807)) continue;
      auto r = verifyCertificateVerify(s.cert.get(), other, hash, signContent(s.key.get(), c.scheme, hash));
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find("does not match the certificate key"), std::string::npos) << other;
    }
  }
}

TEST(CertificateVerify, MlDsaNeedsAnOpenSslThatHasIt) {
  static testing::TestPki pki;
  const Signer s = load(pki.leaf("mldsa", KeyType::kP256, {"tls.test"}));
  EVP_SIGNATURE* alg = EVP_SIGNATURE_fetch(nullptr, "ML-DSA-65", nullptr);
  ERR_clear_error();
  const bool available = alg != nullptr;
  EVP_SIGNATURE_free(alg);
  for (const auto& [scheme, name] : {std::pair{0x0904, "ML-DSA-44"}, std::pair{0x0905, "ML-DSA-65"},
                                     std::pair{0x0906, "ML-DSA-87"}}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(tls13SignatureScheme(static_cast<std::uint16_t>(scheme)));
    auto r = verifyCertificateVerify(s.cert.get(), static_cast<std::uint16_t>(scheme), Bytes(32, 0x5a), Bytes(64, 1));
    ASSERT_FALSE(r);
    // Without ML-DSA in OpenSSL the refusal names the scheme; with it, a P-256 key cannot match.
    EXPECT_NE(r.error().message().find(available ? "does not match the certificate key" : name), std::string::npos)
        << r.error().message();
  }
}

std::vector<Bytes> chainDer(const std::string& pemFile) {
  std::vector<Bytes> ders;
  FILE* f = std::fopen(pemFile.c_str(), "r");
  while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
    unsigned char* out = nullptr;
    const int n = i2d_X509(cert, &out);
    ders.emplace_back(out, out + n);
    OPENSSL_free(out);
    X509_free(cert);
  }
  std::fclose(f);
  return ders;
}

std::vector<X509Ptr> parse(const std::vector<Bytes>& ders) {
  std::vector<X509Ptr> chain;
  for (const Bytes& der : ders) {
    const std::uint8_t* p = der.data();
    chain.emplace_back(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  }
  return chain;
}

// A remembered chain is used only for the very same bytes, server name and trust settings, and
// only between the time it was verified and ten minutes later.
TEST(VerifiedChainCache, AnswersOnlyForTheSameChainNameRootsAndTime) {
  static testing::TestPki pki;
  static testing::TestPki otherPki;
  testing::ScopedCertFile roots(pki.caFile());
  const std::vector<Bytes> ders = chainDer(pki.leaf("cached", KeyType::kP256, {"cache.test"}).cert);
  ASSERT_EQ(ders.size(), 2u);
  const std::vector<ByteView> views(ders.begin(), ders.end());
  const std::vector<X509Ptr> chain = parse(ders);
  const WallTime now = std::chrono::system_clock::now();

  EXPECT_FALSE(cachedVerifiedLeaf(views, "cache.test", now));
  auto leaf = systemTrust()->verify(views, "cache.test", now);
  ASSERT_TRUE(leaf) << leaf.error().message();
  X509Ptr cached = cachedVerifiedLeaf(views, "cache.test", now);
  ASSERT_TRUE(cached);
  EXPECT_EQ(X509_cmp(cached.get(), chain[0].get()), 0);

  EXPECT_FALSE(cachedVerifiedLeaf(views, "other.test", now));
  EXPECT_FALSE(cachedVerifiedLeaf(std::vector<ByteView>{views[0]}, "cache.test", now));
  Bytes tampered = ders[0];
  tampered[tampered.size() - 1] ^= 1;
  EXPECT_FALSE(cachedVerifiedLeaf(std::vector<ByteView>{tampered, views[1]}, "cache.test", now));
  {
    testing::ScopedCertFile otherRoots(otherPki.caFile());
    EXPECT_FALSE(cachedVerifiedLeaf(views, "cache.test", now));
    auto refused = systemTrust()->verify(views, "cache.test", now);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "x509: self-signed certificate in certificate chain");
  }
  EXPECT_TRUE(cachedVerifiedLeaf(views, "cache.test", now + std::chrono::minutes(9)));
  // A clock set back is not trusted with an answer from its future; the entry is dropped.
  EXPECT_FALSE(cachedVerifiedLeaf(views, "cache.test", now - std::chrono::seconds(1)));
  EXPECT_FALSE(cachedVerifiedLeaf(views, "cache.test", now));
  rememberVerifiedChain(views, "cache.test", chain, now);
  EXPECT_FALSE(cachedVerifiedLeaf(views, "cache.test", now + std::chrono::minutes(10)));

  // An expired chain is never remembered, even if a caller tries.
  const std::vector<Bytes> expired =
      chainDer(pki.leaf("cached-expired", KeyType::kP256, {"cache.test"}, {}, std::chrono::hours(-1)).cert);
  const std::vector<ByteView> expiredViews(expired.begin(), expired.end());
  rememberVerifiedChain(expiredViews, "cache.test", parse(expired), now);
  EXPECT_FALSE(cachedVerifiedLeaf(expiredViews, "cache.test", now));
}

}  // namespace
}  // namespace vestral::tls
