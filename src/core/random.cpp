#include "core/random.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace vestral {
namespace {

class SystemRandom final : public RandomSource {
 public:
  Status fill(std::span<std::uint8_t> out) override {
    // RAND_bytes takes an int length; split larger requests.
    while (!out.empty()) {
      const std::size_t n = std::min<std::size_t>(out.size(), 1 << 30);
      if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
        const unsigned long code = ERR_get_error();
        std::array<char, 256> text{};
        ERR_error_string_n(code, text.data(), text.size());
        return unexpected(Error(code != 0 ? text.data() : "RAND_bytes failed"));
      }
      out = out.subspan(n);
    }
    return {};
  }
};

}  // namespace

RandomSource& systemRandom() {
  static SystemRandom instance;
  return instance;
}

Status fillRandom(RandomSource& rng, std::span<std::uint8_t> out) {
  if (auto st = rng.fill(out); !st)
    return unexpected(wrapf(st.error(), "system random source failed"));
  return {};
}

void fillRandomOrAbort(RandomSource& rng, std::span<std::uint8_t> out) {
  if (auto st = rng.fill(out); !st) fatal("system random source failed", st.error());
}

int randomInt(int min, int max, RandomSource& rng) {
  if (min >= max) return min;
  const std::uint64_t range = static_cast<std::uint64_t>(static_cast<std::int64_t>(max) - min) + 1;
  // Rejection sampling: drop the top partial block so every value keeps the same chance.
  const std::uint64_t limit =
      std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % range;
  for (;;) {
    std::array<std::uint8_t, 8> raw{};
    if (auto st = rng.fill(raw); !st) fatal("system random source failed", st.error());
    std::uint64_t v = 0;
    for (std::uint8_t b : raw) v = (v << 8) | b;
    if (v < limit) return static_cast<int>(min + static_cast<std::int64_t>(v % range));
  }
}

void fatal(std::string_view what, const Error& cause) {
  std::fprintf(stderr, "fatal: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
               cause.message().c_str());
  std::abort();
}

}  // namespace vestral
