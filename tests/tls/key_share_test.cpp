/*
 * Checks the client key shares from makeKeyShare and makeKeyShares by playing the server side with
 * libcrypto directly and comparing the derived secrets. Each classic group must agree with a plain
 * ECDH peer. The hybrid group must yield the ML-KEM secret followed by the X25519 secret when
 * answered with a ciphertext followed by an X25519 share. makeKeyShares must keep the requested
 * group order and share the hybrid's X25519 key only when asked, and malformed server shares must
 * all fail with one message.
 */
#include "tls/key_share.hpp"

#include <array>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "tls/crypto.hpp"
#include "tls/hello/client_hello.hpp"
#include "tls/mlkem768.hpp"

namespace vestral::tls {
namespace {

// The server's half of an ECDH exchange, done with libcrypto directly.
struct ServerEcdh {
  // share is the public value a server would send back; secret is what libcrypto derives, which
  // the client side must reproduce byte for byte.
  Bytes share;
  Bytes secret;
};

// Any group other than X25519 and secp256r1 takes the P-384 branch; the hybrid test calls this
// with X25519 and the hybrid share's trailing 32 bytes.
ServerEcdh serverEcdh(std::uint16_t group, ByteView clientShare) {
  ServerEcdh out;
  PkeyPtr own, peer;
  if (group == kGroupX25519) {
    // X25519 keys are raw 32-byte strings, so the public key is read straight into a 32-byte
    // buffer and the client's share is wrapped with no encoding step.
    own.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    out.share.resize(32);
    std::size_t n = 32;
    EVP_PKEY_get_raw_public_key(own.get(), out.share.data(), &n);
    peer.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, clientShare.data(), clientShare.size()));
  } else {
    own.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group == kGroupSecp256r1 ? "P-256" : "P-384"));
    std::size_t n = 0;
    // The first call, with a null buffer, only reports the encoded key's length; the second fills
    // the resized buffer.
    EVP_PKEY_get_octet_string_param(own.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &n);
    out.share.resize(n);
    EVP_PKEY_get_octet_string_param(own.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.share.data(), n, &n);
    // The peer starts empty and copies the curve from own, so the client's encoded point is parsed
    // on the same curve.
    peer.reset(EVP_PKEY_new());
    EVP_PKEY_copy_parameters(peer.get(), own.get());
    EVP_PKEY_set1_encoded_public_key(peer.get(), clientShare.data(), clientShare.size());
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own.get(), nullptr);
  std::size_t n = 0;
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_derive_set_peer(ctx, peer.get());
  EVP_PKEY_derive(ctx, nullptr, &n);
  out.secret.resize(n);
  EVP_PKEY_derive(ctx, out.secret.data(), &n);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

TEST(KeyShare, ClientAndServerAgreeForEveryGroup) {
  auto& random = systemRandom();
  for (std::uint16_t group : {kGroupX25519, kGroupSecp256r1, kGroupSecp384r1}) {
    SCOPED_TRACE(group);
    auto share = makeKeyShare(group, random);
    ASSERT_TRUE(share);
    // The client's public share goes to the server half and the server's share comes back into
    // sharedSecret, as in a real exchange.
    const ServerEcdh server = serverEcdh(group, (*share)->publicShare());
    auto secret = (*share)->sharedSecret(server.share);
    ASSERT_TRUE(secret);
    EXPECT_EQ(*secret, server.secret);
  }
}

TEST(KeyShare, HybridSecretIsMlKemThenX25519) {
  auto share = makeKeyShare(kGroupX25519MLKEM768, systemRandom());
  ASSERT_TRUE(share);
  const Bytes& pub = (*share)->publicShare();
  // The hybrid share is the ML-KEM encapsulation key followed by a 32-byte X25519 key; this check
  // keeps the subspan below in bounds.
  ASSERT_EQ(pub.size(), mlkem768::kEncapsulationKeyBytes + 32);
  // The server encapsulates to the ML-KEM key and does X25519 with the trailing 32 bytes.
  std::array<std::uint8_t, 32> m{};
  fillRandomOrAbort(systemRandom(), m);
  Bytes ct(mlkem768::kCiphertextBytes);
  std::array<std::uint8_t, 32> kemSecret{};
  ASSERT_TRUE(mlkem768::encaps(std::span<const std::uint8_t, mlkem768::kEncapsulationKeyBytes>(pub.data(), mlkem768::kEncapsulationKeyBytes),
                               m, std::span<std::uint8_t, mlkem768::kCiphertextBytes>(ct.data(), ct.size()), kemSecret));
  const ServerEcdh x = serverEcdh(kGroupX25519, ByteView(pub).subspan(mlkem768::kEncapsulationKeyBytes));
  // Server reply layout is ciphertext first, then the server's X25519 share.
  Bytes serverShare = ct;
  serverShare.insert(serverShare.end(), x.share.begin(), x.share.end());
  auto secret = (*share)->sharedSecret(serverShare);
  ASSERT_TRUE(secret);
  // The ML-KEM secret comes first and the X25519 secret second, so swapped halves fail here.
  Bytes expected(kemSecret.begin(), kemSecret.end());
  expected.insert(expected.end(), x.secret.begin(), x.secret.end());
  EXPECT_EQ(*secret, expected);
}

TEST(KeyShare, FirefoxReusesTheHybridsX25519KeyChromeDoesNot) {
  auto& random = systemRandom();
  const std::array<std::uint16_t, 3> groups{kGroupX25519MLKEM768, kGroupX25519, kGroupSecp256r1};
  for (const bool reuse : {true, false}) {
    SCOPED_TRACE(reuse);
    auto shares = makeKeyShares(groups, random, reuse);
    ASSERT_TRUE(shares);
    ASSERT_EQ(shares->size(), groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i) EXPECT_EQ((*shares)[i]->group(), groups[i]);
    const Bytes& hybrid = (*shares)[0]->publicShare();
    const Bytes& x25519 = (*shares)[1]->publicShare();
    // The hybrid's last 32 bytes are its X25519 public key; they must equal the standalone share
    // exactly when reuse is true.
    const Bytes hybridTail(hybrid.end() - 32, hybrid.end());
    EXPECT_EQ(hybridTail == x25519, reuse);
    // Either way the standalone share agrees with a server on its own.
    const ServerEcdh server = serverEcdh(kGroupX25519, x25519);
    auto secret = (*shares)[1]->sharedSecret(server.share);
    ASSERT_TRUE(secret);
    EXPECT_EQ(*secret, server.secret);
  }
}

TEST(KeyShare, MalformedServerSharesAreRefused) {
  auto& random = systemRandom();
  struct Case {
    std::uint16_t group;
    Bytes share;
  };
  // 65 bytes in the uncompressed layout: a leading 4, then coordinates that are zero except the
  // final byte.
  Bytes offCurve(65, 0);
  offCurve[0] = 4;
  offCurve[64] = 1;
  const Case cases[] = {
      {kGroupX25519, Bytes(31, 9)},
      {kGroupX25519, Bytes(32, 0)},  // small-order point: all-zero secret
      {kGroupSecp256r1, offCurve},
      {kGroupSecp256r1, Bytes(33, 2)},  // compressed form is not allowed
      {kGroupSecp384r1, Bytes(65, 4)},
      {kGroupX25519MLKEM768, Bytes(mlkem768::kCiphertextBytes, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("group {} length {}", c.group, c.share.size()));
    auto share = makeKeyShare(c.group, random);
    ASSERT_TRUE(share);
    auto secret = (*share)->sharedSecret(c.share);
    ASSERT_FALSE(secret);
    // Every case must fail with this same text, so a failure path with a different message breaks
    // the test.
    EXPECT_EQ(secret.error().message(), "invalid server key share");
  }
  EXPECT_FALSE(makeKeyShare(0x0100, random));  // ffdhe2048 is not implemented
}

}  // namespace
}  // namespace vestral::tls
