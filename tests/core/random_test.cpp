#include "core/random.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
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

// Small draws share a buffered block: no byte may be handed out twice, across refills and across
// draw sizes on both sides of the buffered limit.
TEST(SystemRandom, DrawsNeverRepeat) {
  std::set<std::array<std::uint8_t, 16>> seen;
  for (int i = 0; i < 2000; ++i) {
    std::array<std::uint8_t, 16> a{};
    fillRandomOrAbort(systemRandom(), a);
    EXPECT_TRUE(seen.insert(a).second) << "draw " << i << " repeated an earlier one";
    // Odd and large sizes in between shift the block's cursor off any alignment.
    const std::size_t sizes[] = {17, 300, 600};
    std::vector<std::uint8_t> odd(sizes[i % 3]);
    fillRandomOrAbort(systemRandom(), odd);
    std::array<std::uint8_t, 16> head{};
    std::copy_n(odd.begin(), head.size(), head.begin());
    EXPECT_TRUE(seen.insert(head).second);
  }
}

// A forked child must not replay the bytes its parent still holds for later draws.
TEST(SystemRandom, ForkedChildDrawsDifferentBytes) {
  std::array<std::uint8_t, 16> warm{};
  fillRandomOrAbort(systemRandom(), warm);  // leaves the rest of a block buffered
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::array<std::uint8_t, 32> mine{};
    fillRandomOrAbort(systemRandom(), mine);
    const bool sent = write(fds[1], mine.data(), mine.size()) == static_cast<ssize_t>(mine.size());
    _exit(sent ? 0 : 1);
  }
  close(fds[1]);
  std::array<std::uint8_t, 32> parent{}, fromChild{};
  fillRandomOrAbort(systemRandom(), parent);
  std::size_t got = 0;
  while (got < fromChild.size()) {
    const ssize_t n = read(fds[0], fromChild.data() + got, fromChild.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, fromChild.size());
  EXPECT_NE(parent, fromChild);
}

}  // namespace
}  // namespace vestral
