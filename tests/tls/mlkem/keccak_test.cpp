/*
 * Checks the local SHA3-256, SHA3-512, SHAKE-128 and SHAKE-256 against libcrypto. The same inputs
 * are absorbed and squeezed in pieces of several sizes and must give identical output, and
 * SHAKE-128 of an empty input must match a fixed expected value. openSsl computes the reference in
 * one pass; ours drives the local sponge through repeated absorb and squeeze calls.
 */
#include "tls/keccak.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <numeric>
#include <vector>

#include "tls/mlkem/hex.hpp"

namespace vestral::tls::keccak {
namespace {

std::vector<std::uint8_t> openSsl(const EVP_MD* md, std::span<const std::uint8_t> in,
                                  std::size_t outLen) {
  std::vector<std::uint8_t> out(outLen);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, in.data(), in.size()), 1);
  // Extendable-output functions finish with EVP_DigestFinalXOF at any requested length; fixed
  // digests must return exactly outLen bytes.
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
    EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
  } else {
    unsigned n = 0;
    EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), &n), 1);
    EXPECT_EQ(n, outLen);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

// Absorbs and squeezes in uneven pieces so that every path through the lane-at-a-time and
// byte-at-a-time code, and every block boundary, gets crossed.
template <class S>
std::vector<std::uint8_t> ours(std::span<const std::uint8_t> in, std::size_t outLen,
                               std::size_t piece) {
  S s;
  for (std::size_t i = 0; i < in.size(); i += piece) {
    s.absorb(in.subspan(i, std::min(piece, in.size() - i)));
  }
  std::vector<std::uint8_t> out(outLen);
  for (std::size_t i = 0; i < outLen; i += piece) {
    s.squeeze(std::span(out).subspan(i, std::min(piece, outLen - i)));
  }
  return out;
}

TEST(Keccak, MatchesOpenSsl) {
  std::vector<std::uint8_t> input(700);
  // Bytes count up from 7 and wrap at 256, so inputs are not one repeated value.
  std::iota(input.begin(), input.end(), std::uint8_t{7});
  // Lengths around the rates: 72 (SHA3-512), 136 (SHA3-256, SHAKE-256), 168 (SHAKE-128).
  const std::size_t lengths[] = {0, 1, 7, 8, 71, 72, 73, 135, 136, 137, 167, 168, 169, 336, 700};
  const std::size_t pieces[] = {1, 5, 8, 13, 1000};
  for (std::size_t len : lengths) {
    const auto in = std::span(input).first(len);
    for (std::size_t piece : pieces) {
      SCOPED_TRACE(testing::Message() << "input " << len << ", pieces of " << piece);
      EXPECT_EQ(ours<Sha3Digest256>(in, 32, piece), openSsl(EVP_sha3_256(), in, 32));
      EXPECT_EQ(ours<Sha3Digest512>(in, 64, piece), openSsl(EVP_sha3_512(), in, 64));
      // 505 is three 168-byte SHAKE-128 blocks plus one byte and 409 is three 136-byte blocks plus
      // one, so squeezing crosses several block boundaries and ends one byte into a new block.
      EXPECT_EQ(ours<Shake128>(in, 505, piece), openSsl(EVP_shake128(), in, 505));
      EXPECT_EQ(ours<Shake256>(in, 409, piece), openSsl(EVP_shake256(), in, 409));
    }
  }
}

TEST(Keccak, Shake128OfEmptyInput) {
  Shake128 s;
  std::array<std::uint8_t, 16> out;
  // No absorb call precedes this squeeze, so the empty-message path alone must produce the right
  // output.
  s.squeeze(out);
  EXPECT_EQ(hex::toHex(out), "7f9c2ba4e88f827d616045507605853e");
}

}  // namespace
}  // namespace vestral::tls::keccak
