/*
 * Supplies the process-wide Random backed by OpenSSL's generator. systemRandom hands out one
 * shared instance, which is created on its first use.
 */
#include "tls/random.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace vestral::tls {
namespace {

class SystemRandom final : public Random {
 public:
  void fill(std::span<std::uint8_t> out) override {
    while (!out.empty()) {
      // RAND_bytes takes an int length, so larger requests are filled in pieces of at most INT_MAX
      // bytes.
      const std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
      if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
        // Carrying on would hand out predictable keys and nonces.
        std::fprintf(stderr, "vestral: the system random generator failed (OpenSSL error %lu)\n",
                     ERR_get_error());
        std::abort();
      }
      out = out.subspan(n);
    }
  }
};

}  // namespace

Random& systemRandom() {
  static SystemRandom random;
  return random;
}

}  // namespace vestral::tls
