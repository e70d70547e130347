/*
 * Checks the Error type. wrapf prefixes a message and keeps the inner error as its cause, so
 * message() chains every level, kind queries such as isTimeout see through the wraps, and root()
 * reaches the innermost error. describe and fmt print an error's message, and describe prints
 * "<nil>" for no error. Result holds either a value or an Error.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

namespace vestral {
namespace {

TEST(Error, WrapKeepsCauseTextAndKinds) {
  Error inner = Error::timeout();
  Error mid = wrapf(inner, "tcp dial {}", "x:443");
  Error outer = wrapf(mid, "dial server {}", "x:443");
  EXPECT_EQ(outer.message(), "dial server x:443: tcp dial x:443: i/o timeout");
  EXPECT_TRUE(outer.isTimeout());
  EXPECT_FALSE(outer.isEndOfStream());
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "tcp dial x:443: i/o timeout");
  EXPECT_EQ(outer.root().message(), "i/o timeout");
}

TEST(Error, KindsAndNil) {
  EXPECT_TRUE(Error::endOfStream().isEndOfStream());
  EXPECT_EQ(Error::endOfStream().message(), "EOF");
  EXPECT_TRUE(Error::closed().isClosed());
  EXPECT_FALSE(errorf("plain {}", 1).isClosed());
  EXPECT_EQ(describe(std::nullopt), "<nil>");
  EXPECT_EQ(describe(Error("boom")), "boom");
  EXPECT_EQ(fmt::format("x: {}", Error("boom")), "x: boom");
}

TEST(Error, ResultCarriesEitherSide) {
  Result<int> good = 3;
  Result<int> bad = unexpected(Error("bad"));
  EXPECT_EQ(*good, 3);
  EXPECT_EQ(bad.error().message(), "bad");
}

}  // namespace
}  // namespace vestral
