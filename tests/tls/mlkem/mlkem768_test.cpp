#include "tls/mlkem768.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tls/keccak.hpp"
#include "tls/mlkem/hex.hpp"

namespace vestral::tls::mlkem768 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Ek = std::array<std::uint8_t, kEncapsulationKeyBytes>;
using Dk = std::array<std::uint8_t, kDecapsulationKeyBytes>;
using Ct = std::array<std::uint8_t, kCiphertextBytes>;
using Secret = std::array<std::uint8_t, kSharedSecretBytes>;
using Seed = std::array<std::uint8_t, kSeedBytes>;

template <std::size_t N>
std::array<std::uint8_t, N> fixed(const Bytes& b) {
  EXPECT_EQ(b.size(), N);
  std::array<std::uint8_t, N> out{};
  std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
  return out;
}

// "name = hex" lines, as the published vector files have them.
std::map<std::string, Bytes> readVectors(const std::string& file) {
  const char* root = std::getenv("VESTRAL_SOURCE_DIR");
  const auto path = std::filesystem::path(root ? root : ".") / "tests/tls/mlkem/vectors" / file;
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot open " << path;
  std::map<std::string, Bytes> out;
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find(" = ");
    if (eq != std::string::npos) out[line.substr(0, eq)] = hex::fromHex(line.substr(eq + 3));
  }
  return out;
}

Secret rejectionKey(const Dk& dk, const Ct& ct) {
  keccak::Shake256 j;
  j.absorb(std::span(dk).last<32>());
  j.absorb(ct);
  Secret out;
  j.squeeze(out);
  return out;
}

// Runs `count` tests drawn from one SHAKE-128 stream and absorbs every output into another, as the
// C2SP CCTV accumulated vectors do; returns the final digest.
std::string accumulatedDigest(int count) {
  keccak::Shake128 rng, accumulator;
  Seed d, z, m;
  Ek ek;
  Dk dk;
  Ct ct, invalidCt;
  Secret k, kDecaps, kRejected;
  for (int i = 0; i < count; ++i) {
    rng.squeeze(d);
    rng.squeeze(z);
    rng.squeeze(m);
    rng.squeeze(invalidCt);
    keyGen(d, z, ek, dk);
    EXPECT_TRUE(encaps(ek, m, ct, k)) << "test " << i;
    decaps(dk, ct, kDecaps);
    EXPECT_EQ(kDecaps, k) << "test " << i;
    decaps(dk, invalidCt, kRejected);
    accumulator.absorb(ek);
    accumulator.absorb(dk);
    accumulator.absorb(ct);
    accumulator.absorb(k);
    accumulator.absorb(kRejected);
  }
  std::array<std::uint8_t, 32> digest;
  accumulator.squeeze(digest);
  return hex::toHex(digest);
}

// The published digest after 10 000 tests reaches edge cases that random keys hit only rarely. It
// takes minutes under the sanitizers, so they run a prefix whose digest was taken from this code
// once it matched the published one.
TEST(MlKem768, AccumulatedVectors) {
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(accumulatedDigest(100),
            "8d65b902f28edc683cebee2872962fd165a4d197c9e24ec74caa4470270df0b7");
#else
  EXPECT_EQ(accumulatedDigest(10000),
            "f959d18d3d1180121433bf0e05f11e7908cf9d03edc150b2b07cb90bef5bc1c1");
#endif
}

// A seed whose matrix needs far more SHAKE-128 output than usual in SampleNTT.
TEST(MlKem768, UnluckySamplingVector) {
  auto v = readVectors("unlucky-768.txt");
  Ek ek;
  Dk dk;
  keyGen(fixed<32>(v["d"]), fixed<32>(v["z"]), ek, dk);
  EXPECT_EQ(hex::toHex(ek), hex::toHex(v["ek"]));
  EXPECT_EQ(hex::toHex(dk), hex::toHex(v["dk"]));

  Ct ct;
  Secret k;
  ASSERT_TRUE(encaps(ek, fixed<32>(v["m"]), ct, k));
  EXPECT_EQ(hex::toHex(ct), hex::toHex(v["c"]));
  EXPECT_EQ(hex::toHex(k), hex::toHex(v["K"]));
  Secret decapsulated;
  decaps(dk, ct, decapsulated);
  EXPECT_EQ(decapsulated, k);
}

// The re-encrypted ciphertext here differs from the given one only after a zero byte, which a
// strcmp-style comparison would miss; the right answer is the rejection key.
TEST(MlKem768, RejectsCiphertextDifferingAfterZeroByte) {
  auto v = readVectors("strcmp-768.txt");
  const auto dk = fixed<kDecapsulationKeyBytes>(v["dk"]);
  const auto ct = fixed<kCiphertextBytes>(v["c"]);
  Secret k;
  decaps(dk, ct, k);
  EXPECT_EQ(hex::toHex(k), hex::toHex(v["K"]));
  EXPECT_EQ(k, rejectionKey(dk, ct));
}

struct KeyPair {
  Ek ek;
  Dk dk;
  KeyPair() { keyGen(Seed{1, 2, 3}, Seed{4, 5, 6}, ek, dk); }
};

TEST(MlKem768, TamperedCiphertextYieldsRejectionKey) {
  const KeyPair keys;
  Ct ct;
  Secret real;
  ASSERT_TRUE(encaps(keys.ek, Seed{7}, ct, real));

  // First and last bytes of the compressed u vector and of v, lowest and highest bits.
  const std::pair<std::size_t, std::uint8_t> flips[] = {
      {0, 0x01}, {959, 0x80}, {960, 0x80}, {1087, 0x01}};
  for (auto [pos, bit] : flips) {
    SCOPED_TRACE(testing::Message() << "byte " << pos << " bit " << int{bit});
    Ct tampered = ct;
    tampered[pos] ^= bit;
    Secret got;
    decaps(keys.dk, tampered, got);
    EXPECT_NE(got, real);
    EXPECT_EQ(got, rejectionKey(keys.dk, tampered));
  }
  Secret again;
  decaps(keys.dk, ct, again);
  EXPECT_EQ(again, real);
}

// Sets coefficient `index` (0..767) of the encoded t-hat to `value`.
void setCoefficient(Ek& ek, std::size_t index, std::uint16_t value) {
  std::uint8_t* p = ek.data() + index / 2 * 3;
  if (index % 2 == 0) {
    p[0] = static_cast<std::uint8_t>(value);
    p[1] = static_cast<std::uint8_t>((p[1] & 0xf0) | (value >> 8));
  } else {
    p[1] = static_cast<std::uint8_t>((p[1] & 0x0f) | ((value & 0x0f) << 4));
    p[2] = static_cast<std::uint8_t>(value >> 4);
  }
}

TEST(MlKem768, EncapsChecksKeyModulus) {
  struct Case {
    std::size_t index;
    std::uint16_t value;
    bool accepted;
  };
  const Case cases[] = {
      {0, 3328, true},    {0, 3329, false},   {1, 3329, false},  {255, 4095, false},
      {256, 3329, false}, {767, 3329, false}, {767, 3328, true}, {400, 0, true},
  };
  const KeyPair keys;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "coefficient " << c.index << " = " << c.value);
    Ek ek = keys.ek;
    setCoefficient(ek, c.index, c.value);
    Ct ct;
    Secret k;
    EXPECT_EQ(encaps(ek, Seed{}, ct, k), c.accepted);
  }
}

}  // namespace
}  // namespace vestral::tls::mlkem768
