/*
 * Checks splitting host:port text and joining it back to the same text. It also checks rejection
 * of bad brackets and of missing or unbracketed ports, and the bounds of port parsing.
 */
#include "net/address.hpp"

#include <gtest/gtest.h>

namespace vestral::net {
namespace {

TEST(Address, SplitAndJoin) {
  const struct {
    const char* in;
    const char* host;
    const char* port;
  } good[] = {{"a.b:443", "a.b", "443"}, {"[::1]:80", "::1", "80"}, {":1080", "", "1080"}};
  for (const auto& c : good) {
    auto hp = splitHostPort(c.in);
    ASSERT_TRUE(hp) << c.in;
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
    EXPECT_EQ(joinHostPort(hp->host, hp->port), c.in);
  }
  for (const char* bad :
       {"nohost", "::1:80", "[::1:80", "a]:1", "a:1]", "a:[1", "[::1]]:80", "[a[b]:1", "[::1]x:80"}) {
    EXPECT_FALSE(splitHostPort(bad)) << bad;
  }
  EXPECT_EQ(*parsePort("65535"), 65535);
  // 65535 is the largest port accepted.
  EXPECT_FALSE(parsePort("65536"));
  EXPECT_FALSE(parsePort("8a"));
  EXPECT_FALSE(parsePort(""));
}

}  // namespace
}  // namespace vestral::net
