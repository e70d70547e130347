#include "tls/cert_verify.hpp"

#include <cstdio>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "test_pki.hpp"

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

}  // namespace
}  // namespace vestral::tls
