#include "tls/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

namespace vestral::tls {
namespace {

TEST(SystemRandom, FillsEveryByte) {
  std::array<std::uint8_t, 32> a{}, b{};
  systemRandom().fill(a);
  systemRandom().fill(b);
  EXPECT_NE(a, b);
  systemRandom().fill({});

  // A byte left unwritten stays at its sentinel; 4096 random bytes all missing one value is
  // vanishingly unlikely, so this catches a short fill.
  std::vector<std::uint8_t> big(4096, 0xaa);
  systemRandom().fill(big);
  EXPECT_LT(std::count(big.begin(), big.end(), 0xaa), 64);
}

}  // namespace
}  // namespace vestral::tls
