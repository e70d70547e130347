// Temporary stand-in until the ML-KEM module lands: a fake key for hellos (servers here do not
// pick the hybrid group) and OpenSSL's random source.
#include <cstdlib>

#include <openssl/rand.h>

#include "tls/mlkem768.hpp"
#include "tls/random.hpp"

namespace vestral::tls {

namespace mlkem768 {
void keyGen(std::span<const std::uint8_t, kSeedBytes> d, std::span<const std::uint8_t, kSeedBytes>,
            std::span<std::uint8_t, kEncapsulationKeyBytes> ek, std::span<std::uint8_t, kDecapsulationKeyBytes>) {
  for (std::size_t i = 0; i < ek.size(); ++i) ek[i] = static_cast<std::uint8_t>(d[i % 32] + i);
}
bool encaps(std::span<const std::uint8_t, kEncapsulationKeyBytes>, std::span<const std::uint8_t, kSeedBytes>,
            std::span<std::uint8_t, kCiphertextBytes>, std::span<std::uint8_t, kSharedSecretBytes>) {
  std::abort();
}
void decaps(std::span<const std::uint8_t, kDecapsulationKeyBytes>, std::span<const std::uint8_t, kCiphertextBytes>,
            std::span<std::uint8_t, kSharedSecretBytes>) {
  std::abort();
}
}  // namespace mlkem768

Random& systemRandom() {
  struct R final : Random {
    void fill(std::span<std::uint8_t> out) override { RAND_bytes(out.data(), static_cast<int>(out.size())); }
  };
  static R r;
  return r;
}

}  // namespace vestral::tls
