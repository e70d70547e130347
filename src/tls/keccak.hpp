// SHA-3 and SHAKE (FIPS 202) for ML-KEM. Our own sponge because SampleNTT squeezes SHAKE-128 a
// block at a time and OpenSSL 3.0 cannot squeeze incrementally; on these short inputs it is as
// fast as OpenSSL's (mlkem_bench), and tests hold it to OpenSSL's output.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vestral::tls::keccak {

void f1600(std::array<std::uint64_t, 25>& state);

// A Keccak sponge with the SHA-3/SHAKE padding: absorb any number of times, then squeeze any
// number of times. Absorbing after squeezing has begun is a programming error.
class Sponge {
 public:
  Sponge(std::size_t rate, std::uint8_t domain) : rate_(rate), domain_(domain) {}
  ~Sponge();
  Sponge(const Sponge&) = default;
  Sponge& operator=(const Sponge&) = default;

  void absorb(std::span<const std::uint8_t> in);
  void squeeze(std::span<std::uint8_t> out);

 private:
  void finish();

  std::array<std::uint64_t, 25> state_{};
  std::size_t rate_;
  std::size_t pos_ = 0;
  std::uint8_t domain_;
  bool squeezing_ = false;
};

inline constexpr std::size_t kShake128Rate = 168;
inline constexpr std::size_t kShake256Rate = 136;

struct Shake128 : Sponge {
  Shake128() : Sponge(kShake128Rate, 0x1f) {}
};
struct Shake256 : Sponge {
  Shake256() : Sponge(kShake256Rate, 0x1f) {}
};
struct Sha3Digest256 : Sponge {
  Sha3Digest256() : Sponge(136, 0x06) {}
};
struct Sha3Digest512 : Sponge {
  Sha3Digest512() : Sponge(72, 0x06) {}
};

}  // namespace vestral::tls::keccak
