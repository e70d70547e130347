// Where the TLS client's randomness comes from; tests and fuzzers substitute a fixed stream.
#pragma once

#include <cstdint>
#include <span>

namespace vestral::tls {

class Random {
 public:
  virtual ~Random() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;
};

// The system's cryptographically secure source (OpenSSL RAND_bytes).
Random& systemRandom();

}  // namespace vestral::tls
