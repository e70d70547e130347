#include "core/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

namespace vestral {
namespace {

TEST(SystemRandom, FillsEveryByte) {
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(systemRandom().fill(a));
  ASSERT_TRUE(systemRandom().fill(b));
  EXPECT_NE(a, b);
  ASSERT_TRUE(systemRandom().fill({}));

  // A byte left unwritten stays at its sentinel; 4096 random bytes all missing one value is
  // vanishingly unlikely, so this catches a short fill.
  std::vector<std::uint8_t> big(4096, 0xaa);
  fillRandomOrAbort(systemRandom(), big);
  EXPECT_LT(std::count(big.begin(), big.end(), 0xaa), 64);
}

}  // namespace
}  // namespace vestral
