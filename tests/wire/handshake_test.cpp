/*
 * Checks the handshake encoder and its key derivation against independent OpenSSL computations.
 * Each encoded packet is taken apart by hand: the prefix is found by searching for the returned
 * salt, the key is derived from the UUID and salt, and the sealed part is opened with a direct
 * AES-256-GCM call before its plaintext fields are parsed. Further tests cover authentication
 * under another UUID, per-handshake randomness of salt, nonce and size, errors from bad input or a
 * failing random source, the HKDF and response-hash constructions, and the inclusive range of
 * randomInt.
 */
#include "wire/handshake.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "wire/test_random.hpp"

namespace vestral::wire {
namespace {

using testing::FailingRandom;
using testing::SeededRandom;

constexpr auth::UUID kUuid{{0x55, 0x0e, 0x84, 0x00, 0xe2, 0x9b, 0x41, 0xd4, 0xa7, 0x16, 0x44, 0x66,
                            0x55, 0x44, 0x00, 0x00}};

// Writes straight into a 32-byte buffer, the full SHA-256 digest size, so the length OpenSSL
// reports is not consulted.
Bytes hmacSha256(ByteView key, ByteView data) {
  Bytes out(32);
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &len);
  return out;
}

// OpenSSL's own HKDF-SHA256, independent of the code under test.
Bytes opensslHkdf(ByteView ikm, ByteView salt, std::string_view info) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // Holds at most the digest, key, optional salt, optional info and the end marker; n counts the
  // slots filled so far.
  std::array<OSSL_PARAM, 5> params{};
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()),
                                                  ikm.size());
  // An absent salt is HKDF's default of one hash length of zeros.
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<std::uint8_t*>(salt.data()), salt.size());
  }
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                                    info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  Bytes out(32);
  // A null context or a failed derive yields an empty result, which compares unequal to any
  // 32-byte key and so fails the test visibly.
  const bool ok = ctx != nullptr && EVP_KDF_derive(ctx, out.data(), out.size(), params.data()) == 1;
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return ok ? out : Bytes{};
}

Bytes concat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// AES-256-GCM open done directly with OpenSSL, independent of the code under test.
std::optional<Bytes> gcmOpen(ByteView key, ByteView nonce, ByteView sealed) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The last 16 bytes of the sealed part are the GCM tag; everything before it is ciphertext as
  // long as the plaintext.
  const std::size_t n = sealed.size() - 16;
  Bytes out(n);
  int len = 0;
  // The tag has to be set before the final step, which verifies it; a wrong key or any altered
  // byte makes that call fail and the function return nullopt.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
            EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                                const_cast<std::uint8_t*>(sealed.data() + n)) == 1 &&
            EVP_DecryptFinal_ex(ctx, out.data() + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

// The prefix length is not on the wire; the salt the encoder returned tells where it ends.
std::size_t findPrefixLen(const EncodedHandshake& hs) {
  // Tries each allowed prefix length and takes the first offset where the salt bytes appear; e.g.
  // a 40-byte prefix puts the salt at packet[40, 40 + saltLen).
  for (std::size_t p = minInitPad; p <= maxInitPad; ++p) {
    if (std::equal(hs.salt.begin(), hs.salt.end(),
                   hs.packet.begin() + static_cast<std::ptrdiff_t>(p)))
      return p;
  }
  ADD_FAILURE() << "salt not found at offsets 32..64";
  return 0;
}

std::optional<Bytes> decryptPlaintext(const EncodedHandshake& hs, const auth::UUID& uuid) {
  const std::size_t p = findPrefixLen(hs);
  auto key = deriveKey(uuid, hs.salt, kHandshakeLabel);
  EXPECT_TRUE(key.has_value());
  const ByteView packet(hs.packet);
  // After the salt come a 12-byte nonce at p + 16 and the sealed plaintext with its tag from p +
  // 28 to the end.
  return gcmOpen(*key, packet.subspan(p + 16, 12), packet.subspan(p + 28));
}

TEST(Handshake, PlaintextLayoutPerAddressType) {
  // 255 is the largest length a single length byte can carry.
  const std::string longName(255, 'a');
  struct Case {
    const char* name;
    std::uint8_t addrType;
    Bytes addr;
    Bytes addrField;  // what the plaintext must carry between address type and port
  };
  // A domain gains a one-byte length in front, while type 0 and unknown types put no address bytes
  // into the plaintext at all, whatever addr holds.
  const std::vector<Case> cases = {
      {"ipv4", kAddrIPv4, {192, 0, 2, 7}, {192, 0, 2, 7}},
      {"ipv6", kAddrIPv6, Bytes(16, 0xab), Bytes(16, 0xab)},
      {"domain", kAddrDomain, Bytes{'e', 'x', '.', 'o', 'r', 'g'},
       Bytes{6, 'e', 'x', '.', 'o', 'r', 'g'}},
      {"empty domain", kAddrDomain, {}, Bytes{0}},
      {"longest domain", kAddrDomain, Bytes(longName.begin(), longName.end()),
       concat(Bytes{255}, Bytes(longName.begin(), longName.end()))},
      {"type 0", 0, {1, 2, 3, 4}, {}},
      {"unknown type", 9, {1, 2, 3, 4}, {}},
  };
  // Three seeds give different prefix and padding lengths, so the layout checks do not rest on a
  // single draw.
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
      SeededRandom rng(seed);
      // A negative timestamp checks that the signed value survives the u64 field as its
      // two's-complement bits.
      const HandshakePayload payload{-2, kCommandUdp, c.addrType, c.addr, 0xbeef};
      auto hs = EncodeHandshake(kUuid, payload, rng);
      ASSERT_TRUE(hs.has_value()) << hs.error().message();
      ASSERT_EQ(hs->salt.size(), saltLen);
      auto plain = decryptPlaintext(*hs, kUuid);
      ASSERT_TRUE(plain.has_value());

      ByteReader r(*plain);
      std::uint64_t ts = 0;
      std::uint8_t cmd = 0, type = 0;
      ByteView addr;
      std::uint16_t port = 0, padLen = 0;
      // Reads fields in wire order: 8-byte timestamp, command, address type, the address field,
      // port, then the padding length.
      ASSERT_TRUE(r.u64(ts) && r.u8(cmd) && r.u8(type) && r.bytes(c.addrField.size(), addr) &&
                  r.u16(port) && r.u16(padLen));
      EXPECT_EQ(static_cast<std::int64_t>(ts), -2);
      EXPECT_EQ(cmd, kCommandUdp);
      EXPECT_EQ(type, c.addrType);
      EXPECT_EQ(Bytes(addr.begin(), addr.end()), c.addrField);
      EXPECT_EQ(port, 0xbeef);
      EXPECT_GE(padLen, minPadding);
      EXPECT_LE(padLen, maxPadding);
      // Fixed fields take 8 + 1 + 1 + 2 + 2 = 14 bytes, so only the padding may follow the padding
      // length.
      EXPECT_EQ(r.remaining(), padLen);  // L = 14 + A + N exactly

      const std::size_t p = findPrefixLen(*hs);
      // Prefix, then 16-byte salt and 12-byte nonce (28 bytes), the plaintext, then the 16-byte
      // tag.
      EXPECT_EQ(hs->packet.size(), p + 28 + plain->size() + 16);
    }
  }
}

TEST(Handshake, OtherUuidFailsAuthentication) {
  auto hs = EncodeHandshake(kUuid, {1, kCommandTcp, kAddrIPv4, {127, 0, 0, 1}, 443});
  ASSERT_TRUE(hs.has_value());
  auto other = kUuid;
  // Changing a single bit of the UUID yields a different derived key, so the GCM tag check must
  // reject the packet.
  other.bytes[15] ^= 1;
  EXPECT_TRUE(decryptPlaintext(*hs, kUuid).has_value());
  EXPECT_FALSE(decryptPlaintext(*hs, other).has_value());
}

TEST(Handshake, PacketSizesStayInRangeAndHandshakesShareNothing) {
  std::set<Bytes> salts, nonces;
  std::set<std::size_t> sizes;
  for (int i = 0; i < 50; ++i) {
    auto hs = EncodeHandshake(kUuid, {1, kCommandTcp, kAddrIPv4, {10, 0, 0, 1}, 80});
    ASSERT_TRUE(hs.has_value());
    // With an IPv4 address the fixed parts are 28 + 16 + 14 + 4 = 62 bytes plus a 32..64-byte
    // prefix, so these bounds leave 158 − 32 − 62 = 64 up to 638 − 64 − 62 = 512 bytes of padding.
    EXPECT_GE(hs->packet.size(), 158u);
    EXPECT_LE(hs->packet.size(), 638u);
    const std::size_t p = findPrefixLen(*hs);
    salts.insert(hs->salt);
    nonces.emplace(hs->packet.begin() + static_cast<std::ptrdiff_t>(p + 16),
                   hs->packet.begin() + static_cast<std::ptrdiff_t>(p + 28));
    sizes.insert(hs->packet.size());
  }
  // Fifty distinct salts and nonces show each handshake draws its own; more than ten distinct
  // sizes shows prefix and padding actually vary.
  EXPECT_EQ(salts.size(), 50u);
  EXPECT_EQ(nonces.size(), 50u);
  EXPECT_GT(sizes.size(), 10u);
}

TEST(Handshake, RejectsDomainLongerThanItsLengthByte) {
  // 256 cannot be written in the one length byte, so encoding fails with an error instead of
  // producing a packet.
  auto hs = EncodeHandshake(kUuid, {1, kCommandTcp, kAddrDomain, Bytes(256, 'a'), 80});
  ASSERT_FALSE(hs.has_value());
  EXPECT_EQ(hs.error().message(), "domain name too long: 256 bytes");
}

TEST(Handshake, RandomSourceFailureIsReported) {
  // randomInt's 8-byte draws succeed; filling prefix, salt and nonce fails.
  FailingRandom rng({8});
  // The source's failure comes back as an error value carrying its message.
  auto hs = EncodeHandshake(kUuid, {1, kCommandTcp, kAddrIPv4, {10, 0, 0, 1}, 80}, rng);
  ASSERT_FALSE(hs.has_value());
  EXPECT_EQ(hs.error().message(), "system random source failed: entropy source unavailable");
}

TEST(Handshake, DeriveKeyIsHkdfSha256) {
  const Bytes salt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (std::string_view label : {kHandshakeLabel, kFrameLabel}) {
    // RFC 5869 with a 32-byte output: PRK = HMAC(salt, IKM), OKM = HMAC(PRK, info || 0x01).
    const Bytes prk = hmacSha256(salt, kUuid.bytes);
    // One expand block suffices because the 32-byte key is exactly one SHA-256 output.
    const Bytes okm = hmacSha256(prk, concat(asBytes(label), Bytes{1}));
    auto key = deriveKey(kUuid, salt, label);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(Bytes(key->begin(), key->end()), okm);
  }
  // The same UUID and salt under different labels must give different keys, keeping handshake and
  // frame keys apart.
  EXPECT_NE(*deriveKey(kUuid, salt, kHandshakeLabel), *deriveKey(kUuid, salt, kFrameLabel));

  // Salts around HMAC's key handling (empty, one block, longer than a block and so hashed) and an
  // empty info all match the library's HKDF.
  for (const Bytes& s : {Bytes{}, Bytes(64, 0x11), Bytes(65, 0x22), salt}) {
    for (std::string_view info : {std::string_view{}, kHandshakeLabel}) {
      auto key = deriveKey(kUuid, s, info);
      ASSERT_TRUE(key.has_value());
      EXPECT_EQ(Bytes(key->begin(), key->end()), opensslHkdf(kUuid.bytes, s, info))
          << "salt of " << s.size() << " bytes, info of " << info.size();
    }
  }
}

TEST(Handshake, ResponseHashIsStableAndDependsOnEverySaltBit) {
  const Bytes salt(saltLen, 0x5a);
  const ResponseHash h = ComputeResponseHash(kUuid, salt);
  // The expected value is HMAC-SHA256 keyed with the UUID over the salt followed by the response
  // label.
  EXPECT_EQ(Bytes(h.begin(), h.end()), hmacSha256(kUuid.bytes, concat(salt, asBytes(kResponseLabel))));
  EXPECT_EQ(ComputeResponseHash(kUuid, salt), h);
  // Each salt bit is flipped in turn; a bit left out of the hash would make one of these
  // comparisons equal.
  for (std::size_t bit = 0; bit < salt.size() * 8; ++bit) {
    Bytes flipped = salt;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_NE(ComputeResponseHash(kUuid, flipped), h) << "bit " << bit;
  }
}

TEST(RandomInt, CoversTheInclusiveRangeAndNothingElse) {
  std::set<int> seen;
  for (int i = 0; i < 5000; ++i) {
    const int v = randomInt(32, 64);
    ASSERT_GE(v, 32);
    ASSERT_LE(v, 64);
    seen.insert(v);
  }
  // 5000 draws over 33 values make missing any one by chance vanishingly unlikely, so 33 distinct
  // results show both ends are reachable.
  EXPECT_EQ(seen.size(), 33u);

  struct Case {
    int min, max, want;
  };
  // Equal bounds return that value, and a max below min returns min.
  for (const Case c : {Case{7, 7, 7}, Case{9, 7, 9}, Case{-3, -3, -3}})
    EXPECT_EQ(randomInt(c.min, c.max), c.want);
  for (int i = 0; i < 100; ++i) {
    // The widest int range, whose span does not fit in an int, still yields values within bounds.
    const int v = randomInt(INT_MIN, INT_MAX);
    EXPECT_GE(v, INT_MIN);
    EXPECT_LE(v, INT_MAX);
  }
}

TEST(RandomIntDeathTest, FailingSourceStopsTheProgram) {
  FailingRandom rng;
  // randomInt returns a plain int with no error channel, and with a failing source the process
  // ends with the source's message.
  EXPECT_DEATH(randomInt(1, 10, rng), "system random source failed: entropy source unavailable");
}

}  // namespace
}  // namespace vestral::wire
