#include "tls/mlkem768.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>

#include "tls/keccak.hpp"

// Coefficients are kept fully reduced in [0, q) as uint16_t. Everything that touches secret data
// is branch-free and indexes tables only by loop counters; the only data-dependent branches are
// the rejection sampling of the public matrix and the modulus check of the public key.

namespace vestral::tls::mlkem768 {
namespace {

constexpr std::uint32_t kQ = 3329;
constexpr int kK = 3;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr std::size_t kPolyBytes = 384;
constexpr std::size_t kPolyVecBytes = kK * kPolyBytes;
constexpr std::size_t kCompressedUBytes = kK * 32 * kDu;
constexpr std::uint64_t kBarrett = (std::uint64_t{1} << 32) / kQ;
constexpr std::uint32_t kInvN = 3303;  // 128^-1 mod q, undoing the 7 layers of the inverse NTT

using Poly = std::array<std::uint16_t, 256>;
using PolyVec = std::array<Poly, kK>;
using Matrix = std::array<PolyVec, kK>;

// Keeps the optimiser from turning a mask back into a branch.
inline std::uint32_t valueBarrier(std::uint32_t x) {
#if defined(__GNUC__) || defined(__clang__)
  __asm__ volatile("" : "+r"(x));
#endif
  return x;
}

// r < 2q -> r mod q.
inline std::uint16_t condSubQ(std::uint32_t r) {
  r -= kQ;
  r += (0u - (r >> 31)) & kQ;
  return static_cast<std::uint16_t>(r);
}

// Any x < 2^32 -> x mod q. The Barrett quotient is at most one short, so one subtraction is enough.
inline std::uint16_t reduce(std::uint32_t x) {
  const auto quot = static_cast<std::uint32_t>((x * kBarrett) >> 32);
  return condSubQ(x - quot * kQ);
}

inline std::uint16_t add(std::uint16_t a, std::uint16_t b) {
  return condSubQ(std::uint32_t{a} + b);
}
inline std::uint16_t sub(std::uint16_t a, std::uint16_t b) {
  return condSubQ(std::uint32_t{a} + kQ - b);
}
inline std::uint16_t mul(std::uint32_t a, std::uint32_t b) {
  return reduce(a * b);
}

// a * b mod q for a < 2^12 and a constant b with bShoup = floor(b * 2^16 / q): the quotient
// estimate is at most one short, and everything stays in 32 bits, which vectorizes.
inline std::uint16_t mulConst(std::uint32_t a, std::uint32_t b, std::uint32_t bShoup) {
  const std::uint32_t quot = (a * bShoup) >> 16;
  return condSubQ(a * b - quot * kQ);
}

constexpr std::uint32_t shoup(std::uint32_t b) {
  return (b << 16) / kQ;
}

constexpr std::uint32_t powModQ(std::uint32_t base, unsigned e) {
  std::uint32_t r = 1;
  for (unsigned i = 0; i < e; ++i) r = r * base % kQ;
  return r;
}

constexpr unsigned bitRev7(unsigned i) {
  unsigned r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// 17 is the primitive 256th root of unity; zetas drive the NTT butterflies, gammas the base-case
// products of the 128 degree-one factors.
constexpr auto kZetas = [] {
  std::array<std::uint16_t, 128> z{};
  for (unsigned i = 0; i < 128; ++i) z[i] = static_cast<std::uint16_t>(powModQ(17, bitRev7(i)));
  return z;
}();
constexpr auto kZetasShoup = [] {
  std::array<std::uint32_t, 128> z{};
  for (unsigned i = 0; i < 128; ++i) z[i] = shoup(kZetas[i]);
  return z;
}();
constexpr auto kGammas = [] {
  std::array<std::uint16_t, 128> g{};
  for (unsigned i = 0; i < 128; ++i) {
    g[i] = static_cast<std::uint16_t>(powModQ(17, 2 * bitRev7(i) + 1));
  }
  return g;
}();

void ntt(Poly& f) {
  unsigned k = 1;
  for (unsigned len = 128; len >= 2; len /= 2) {
    for (unsigned start = 0; start < 256; start += 2 * len) {
      const std::uint32_t zeta = kZetas[k], zetaShoup = kZetasShoup[k];
      ++k;
      for (unsigned j = start; j < start + len; ++j) {
        const std::uint16_t t = mulConst(f[j + len], zeta, zetaShoup);
        f[j + len] = sub(f[j], t);
        f[j] = add(f[j], t);
      }
    }
  }
}

void invNtt(Poly& f) {
  unsigned k = 127;
  for (unsigned len = 2; len <= 128; len *= 2) {
    for (unsigned start = 0; start < 256; start += 2 * len) {
      const std::uint32_t zeta = kZetas[k], zetaShoup = kZetasShoup[k];
      --k;
      for (unsigned j = start; j < start + len; ++j) {
        const std::uint16_t t = f[j];
        f[j] = add(t, f[j + len]);
        f[j + len] = mulConst(sub(f[j + len], t), zeta, zetaShoup);
      }
    }
  }
  for (auto& c : f) c = mulConst(c, kInvN, shoup(kInvN));
}

// sum_k a[k] * b[k] in the NTT domain. Each term adds less than 2q^2 to the accumulators, so three
// of them stay far below 2^32 and need only one reduction.
Poly dotNtt(const PolyVec& a, const PolyVec& b) {
  Poly out;
  for (unsigned i = 0; i < 128; ++i) {
    std::uint32_t c0 = 0;
    std::uint32_t c1 = 0;
    for (int k = 0; k < kK; ++k) {
      const std::uint32_t a0 = a[k][2 * i], a1 = a[k][2 * i + 1];
      const std::uint32_t b0 = b[k][2 * i], b1 = b[k][2 * i + 1];
      c0 += a0 * b0 + std::uint32_t{mul(a1, b1)} * kGammas[i];
      c1 += a0 * b1 + a1 * b0;
    }
    out[2 * i] = reduce(c0);
    out[2 * i + 1] = reduce(c1);
  }
  return out;
}

void addTo(Poly& acc, const Poly& x) {
  for (std::size_t i = 0; i < acc.size(); ++i) acc[i] = add(acc[i], x[i]);
}

// ByteEncode_d / ByteDecode_d: 256 d-bit values, little-endian bit order.
template <int D>
void encode(const Poly& f, std::uint8_t* out) {
  std::uint64_t acc = 0;
  int bits = 0;
  for (std::uint16_t x : f) {
    acc |= std::uint64_t{x} << bits;
    for (bits += D; bits >= 8; bits -= 8) {
      *out++ = static_cast<std::uint8_t>(acc);
      acc >>= 8;
    }
  }
}

template <int D>
void decode(const std::uint8_t* in, Poly& f) {
  std::uint64_t acc = 0;
  int bits = 0;
  for (auto& x : f) {
    for (; bits < D; bits += 8) acc |= std::uint64_t{*in++} << bits;
    x = static_cast<std::uint16_t>(acc & ((1u << D) - 1));
    acc >>= D;
    bits -= D;
  }
}

// round(2^D * x / q) mod 2^D, as floor((2^(D+1) x + q) / 2q) with a Barrett quotient rather than
// a division, whose timing may depend on its operands.
template <int D>
std::uint16_t compress(std::uint16_t x) {
  const std::uint32_t n = (std::uint32_t{x} << (D + 1)) + kQ;
  auto quot = static_cast<std::uint32_t>((n * kBarrett) >> 32);
  const std::uint32_t rem = n - quot * kQ;
  quot += (kQ - 1 - rem) >> 31;
  return static_cast<std::uint16_t>((quot >> 1) & ((1u << D) - 1));
}

template <int D>
std::uint16_t decompress(std::uint16_t y) {
  return static_cast<std::uint16_t>((std::uint32_t{y} * kQ + (1u << (D - 1))) >> D);
}

template <int D>
void compressEncode(Poly f, std::uint8_t* out) {
  for (auto& c : f) c = compress<D>(c);
  encode<D>(f, out);
}

template <int D>
void decodeDecompress(const std::uint8_t* in, Poly& f) {
  decode<D>(in, f);
  for (auto& c : f) c = decompress<D>(c);
}

// Keys we made ourselves hold reduced values; a damaged one is still read as ByteDecode_12 reads
// it, modulo q.
void decodeReduced(const std::uint8_t* in, PolyVec& v) {
  for (auto& p : v) {
    decode<12>(in, p);
    for (auto& c : p) c = condSubQ(c);
    in += kPolyBytes;
  }
}

void encodeVec(const PolyVec& v, std::uint8_t* out) {
  for (const auto& p : v) {
    encode<12>(p, out);
    out += kPolyBytes;
  }
}

// SampleNTT: rejection sampling from SHAKE-128(rho || j || i), a block at a time.
void sampleNtt(const std::uint8_t* rho, std::uint8_t j, std::uint8_t i, Poly& out) {
  keccak::Shake128 xof;
  xof.absorb({rho, 32});
  const std::array<std::uint8_t, 2> index = {j, i};
  xof.absorb(index);
  std::array<std::uint8_t, keccak::kShake128Rate> block;
  std::size_t n = 0;
  while (n < out.size()) {
    xof.squeeze(block);
    for (std::size_t p = 0; p + 3 <= block.size() && n < out.size(); p += 3) {
      const std::uint16_t d1 = block[p] | ((block[p + 1] & 0x0f) << 8);
      const std::uint16_t d2 = (block[p + 1] >> 4) | (block[p + 2] << 4);
      if (d1 < kQ) out[n++] = d1;
      if (d2 < kQ && n < out.size()) out[n++] = d2;
    }
  }
}

// A[i][j] = SampleNTT(rho || j || i); the transpose swaps the two index bytes.
Matrix expandA(const std::uint8_t* rho, bool transposed) {
  Matrix a;
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) {
      const auto row = static_cast<std::uint8_t>(transposed ? j : i);
      const auto col = static_cast<std::uint8_t>(transposed ? i : j);
      sampleNtt(rho, col, row, a[i][j]);
    }
  }
  return a;
}

// SamplePolyCBD_2(PRF_2(seed, n)).
void sampleCbd(const std::uint8_t* seed, std::uint8_t n, Poly& f) {
  std::array<std::uint8_t, 128> buf;
  keccak::Shake256 prf;
  prf.absorb({seed, 32});
  prf.absorb({&n, 1});
  prf.squeeze(buf);
  for (std::size_t i = 0; i < buf.size(); ++i) {
    for (unsigned h = 0; h < 2; ++h) {
      const std::uint32_t bits = buf[i] >> (4 * h);
      const std::uint32_t x = (bits & 1) + ((bits >> 1) & 1);
      const std::uint32_t y = ((bits >> 2) & 1) + ((bits >> 3) & 1);
      f[2 * i + h] = condSubQ(x + kQ - y);
    }
  }
  OPENSSL_cleanse(buf.data(), buf.size());
}

template <class Hash, std::size_t N>
std::array<std::uint8_t, N> hashOf(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Hash h;
  for (auto part : parts) h.absorb(part);
  std::array<std::uint8_t, N> out;
  h.squeeze(out);
  return out;
}

// The hash functions H, G and J of ML-KEM.
auto hashH(std::span<const std::uint8_t> x) {
  return hashOf<keccak::Sha3Digest256, 32>({x});
}
auto hashG(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return hashOf<keccak::Sha3Digest512, 64>({a, b});
}
auto hashJ(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return hashOf<keccak::Shake256, 32>({a, b});
}

template <class T>
void wipe(T& x) {
  OPENSSL_cleanse(&x, sizeof(x));
}

// K-PKE.Encrypt with t-hat already decoded.
void pkeEncrypt(const PolyVec& tHat, const std::uint8_t* rho, const std::uint8_t* m,
                const std::uint8_t* r, std::uint8_t* ct) {
  const Matrix aT = expandA(rho, true);
  PolyVec y, e1;
  Poly e2;
  std::uint8_t n = 0;
  for (auto& p : y) sampleCbd(r, n++, p);
  for (auto& p : e1) sampleCbd(r, n++, p);
  sampleCbd(r, n, e2);
  for (auto& p : y) ntt(p);

  for (int i = 0; i < kK; ++i) {
    Poly u = dotNtt(aT[i], y);
    invNtt(u);
    addTo(u, e1[i]);
    compressEncode<kDu>(u, ct + i * 32 * kDu);
  }

  Poly mu;
  decode<1>(m, mu);
  for (auto& c : mu) c = decompress<1>(c);
  Poly v = dotNtt(tHat, y);
  invNtt(v);
  addTo(v, e2);
  addTo(v, mu);
  compressEncode<kDv>(v, ct + kCompressedUBytes);

  wipe(y);
  wipe(e1);
  wipe(e2);
  wipe(mu);
  wipe(v);
}

}  // namespace

void keyGen(std::span<const std::uint8_t, kSeedBytes> d,
            std::span<const std::uint8_t, kSeedBytes> z,
            std::span<std::uint8_t, kEncapsulationKeyBytes> ek,
            std::span<std::uint8_t, kDecapsulationKeyBytes> dk) {
  const std::uint8_t k = kK;
  auto rhoSigma = hashG(d, {&k, 1});
  const std::uint8_t* rho = rhoSigma.data();
  const std::uint8_t* sigma = rhoSigma.data() + 32;

  const Matrix a = expandA(rho, false);
  PolyVec s, e;
  std::uint8_t n = 0;
  for (auto& p : s) sampleCbd(sigma, n++, p);
  for (auto& p : e) sampleCbd(sigma, n++, p);
  for (auto& p : s) ntt(p);
  for (auto& p : e) ntt(p);

  PolyVec t;
  for (int i = 0; i < kK; ++i) {
    t[i] = dotNtt(a[i], s);
    addTo(t[i], e[i]);
  }
  encodeVec(t, ek.data());
  std::copy_n(rho, 32, ek.data() + kPolyVecBytes);

  encodeVec(s, dk.data());
  auto out = std::copy(ek.begin(), ek.end(), dk.begin() + kPolyVecBytes);
  const auto h = hashH(ek);
  out = std::copy(h.begin(), h.end(), out);
  std::copy(z.begin(), z.end(), out);

  wipe(rhoSigma);
  wipe(s);
  wipe(e);
}

bool encaps(std::span<const std::uint8_t, kEncapsulationKeyBytes> ek,
            std::span<const std::uint8_t, kSeedBytes> m,
            std::span<std::uint8_t, kCiphertextBytes> ct,
            std::span<std::uint8_t, kSharedSecretBytes> sharedSecret) {
  PolyVec tHat;
  const std::uint8_t* in = ek.data();
  for (auto& p : tHat) {
    decode<12>(in, p);
    for (auto c : p) {
      if (c >= kQ) return false;
    }
    in += kPolyBytes;
  }

  auto kr = hashG(m, hashH(ek));
  pkeEncrypt(tHat, ek.data() + kPolyVecBytes, m.data(), kr.data() + 32, ct.data());
  std::copy_n(kr.data(), kSharedSecretBytes, sharedSecret.data());
  wipe(kr);
  return true;
}

void decaps(std::span<const std::uint8_t, kDecapsulationKeyBytes> dk,
            std::span<const std::uint8_t, kCiphertextBytes> ct,
            std::span<std::uint8_t, kSharedSecretBytes> sharedSecret) {
  const std::uint8_t* ekPke = dk.data() + kPolyVecBytes;
  const auto h = dk.subspan<2 * kPolyVecBytes + 32, 32>();
  const auto z = dk.subspan<2 * kPolyVecBytes + 64, 32>();

  // K-PKE.Decrypt
  PolyVec sHat, u;
  decodeReduced(dk.data(), sHat);
  for (int i = 0; i < kK; ++i) {
    decodeDecompress<kDu>(ct.data() + i * 32 * kDu, u[i]);
    ntt(u[i]);
  }
  Poly v;
  decodeDecompress<kDv>(ct.data() + kCompressedUBytes, v);
  Poly w = dotNtt(sHat, u);
  invNtt(w);
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = sub(v[i], w[i]);
  std::array<std::uint8_t, 32> m;
  for (auto& c : w) c = compress<1>(c);
  encode<1>(w, m.data());

  auto kr = hashG(m, h);
  auto rejected = hashJ(z, ct);

  PolyVec tHat;
  decodeReduced(ekPke, tHat);
  std::array<std::uint8_t, kCiphertextBytes> reencrypted;
  pkeEncrypt(tHat, ekPke + kPolyVecBytes, m.data(), kr.data() + 32, reencrypted.data());

  std::uint32_t diff = 0;
  for (std::size_t i = 0; i < ct.size(); ++i) diff |= ct[i] ^ reencrypted[i];
  // 0xff when the ciphertexts match, 0 otherwise.
  const auto keep = static_cast<std::uint8_t>(valueBarrier((diff - 1) >> 8));
  for (std::size_t i = 0; i < kSharedSecretBytes; ++i) {
    sharedSecret[i] = static_cast<std::uint8_t>(rejected[i] ^ (keep & (rejected[i] ^ kr[i])));
  }

  wipe(sHat);
  wipe(w);
  wipe(m);
  wipe(kr);
  wipe(rejected);
  wipe(reencrypted);
}

}  // namespace vestral::tls::mlkem768
