#include "tls/keccak.hpp"

#include <openssl/crypto.h>

namespace vestral::tls::keccak {
namespace {

constexpr std::array<std::uint64_t, 24> kRoundConstants = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000,
    0x000000000000808b, 0x0000000080000001, 0x8000000080008081, 0x8000000000008009,
    0x000000000000008a, 0x0000000000000088, 0x0000000080008009, 0x000000008000000a,
    0x000000008000808b, 0x800000000000008b, 0x8000000000008089, 0x8000000000008003,
    0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008,
};

// The rho rotation and pi destination of each lane, walking the single pi cycle from lane 1.
constexpr std::array<int, 24> kRho = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                      27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr std::array<int, 24> kPi = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                                     15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

constexpr std::uint64_t rotl(std::uint64_t x, int n) {
  return (x << n) | (x >> ((64 - n) & 63));
}

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void store64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

void f1600(std::array<std::uint64_t, 25>& a) {
  for (std::uint64_t rc : kRoundConstants) {
    std::uint64_t c[5];
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) {
      const std::uint64_t d = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
    }
    std::uint64_t carried = a[1];
    for (int i = 0; i < 24; ++i) {
      const std::uint64_t next = a[kPi[i]];
      a[kPi[i]] = rotl(carried, kRho[i]);
      carried = next;
    }
    for (int y = 0; y < 25; y += 5) {
      for (int x = 0; x < 5; ++x) c[x] = a[y + x];
      for (int x = 0; x < 5; ++x) a[y + x] = c[x] ^ (~c[(x + 1) % 5] & c[(x + 2) % 5]);
    }
    a[0] ^= rc;
  }
}

Sponge::~Sponge() {
  OPENSSL_cleanse(state_.data(), sizeof(state_));
}

void Sponge::absorb(std::span<const std::uint8_t> in) {
  std::size_t i = 0;
  while (i < in.size()) {
    if (pos_ % 8 == 0 && in.size() - i >= 8 && pos_ + 8 <= rate_) {
      state_[pos_ / 8] ^= load64(in.data() + i);
      pos_ += 8;
      i += 8;
    } else {
      state_[pos_ / 8] ^= std::uint64_t{in[i]} << (8 * (pos_ % 8));
      ++pos_;
      ++i;
    }
    if (pos_ == rate_) {
      f1600(state_);
      pos_ = 0;
    }
  }
}

void Sponge::finish() {
  state_[pos_ / 8] ^= std::uint64_t{domain_} << (8 * (pos_ % 8));
  state_[(rate_ - 1) / 8] ^= std::uint64_t{0x80} << (8 * ((rate_ - 1) % 8));
  f1600(state_);
  pos_ = 0;
  squeezing_ = true;
}

void Sponge::squeeze(std::span<std::uint8_t> out) {
  if (!squeezing_) finish();
  std::size_t i = 0;
  while (i < out.size()) {
    if (pos_ == rate_) {
      f1600(state_);
      pos_ = 0;
    }
    if (pos_ % 8 == 0 && out.size() - i >= 8 && pos_ + 8 <= rate_) {
      store64(out.data() + i, state_[pos_ / 8]);
      pos_ += 8;
      i += 8;
    } else {
      out[i] = static_cast<std::uint8_t>(state_[pos_ / 8] >> (8 * (pos_ % 8)));
      ++pos_;
      ++i;
    }
  }
}

}  // namespace vestral::tls::keccak
