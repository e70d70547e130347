// Where randomness comes from. Production uses the system's secure source; tests and fuzzers
// pass a deterministic one.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/error.hpp"

namespace vestral {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills all of `out` or fails; a failure leaves `out` unspecified.
  virtual Status fill(std::span<std::uint8_t> out) = 0;
};

// The system's cryptographically secure source (OpenSSL's DRBG, seeded by the OS).
RandomSource& systemRandom();

// Fills `out` from `rng`; a failure is wrapped as the system random source's failure.
Status fillRandom(RandomSource& rng, std::span<std::uint8_t> out);

// Fills `out` from `rng`, stopping the program when the source fails: for key material and nonces
// drawn where no error can be returned, since carrying on would hand out predictable values.
void fillRandomOrAbort(RandomSource& rng, std::span<std::uint8_t> out);

// A uniform integer in min..max inclusive; min when min is not below max. A failing source
// stops the program: nothing sensible can go on without randomness.
int randomInt(int min, int max, RandomSource& rng = systemRandom());

// Stops the program with `what` and the cause on standard error.
[[noreturn]] void fatal(std::string_view what, const Error& cause);

}  // namespace vestral
