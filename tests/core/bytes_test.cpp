#include "core/bytes.hpp"

#include <gtest/gtest.h>

namespace vestral {
namespace {

TEST(ByteWriter, FillsNestedLengthPrefixes) {
  Bytes out;
  ByteWriter w(out);
  w.u16(0x0303);
  w.prefixed16([](ByteWriter& w) {
    w.u8(1);
    w.prefixed24([](ByteWriter& w) { w.text("ab"); });
  });
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(out, (Bytes{0x03, 0x03, 0x00, 0x06, 0x01, 0x00, 0x00, 0x02, 'a', 'b'}));
}

TEST(ByteWriter, OversizedBlockFails) {
  Bytes out;
  ByteWriter w(out);
  w.prefixed8([](ByteWriter& w) { w.zeros(256); });
  EXPECT_FALSE(w.ok());
}

TEST(ByteReader, ReadsAndRefusesShortInput) {
  const Bytes in{0x00, 0x03, 'a', 'b', 'c', 0x01, 0x02};
  ByteReader r(in);
  ByteReader body;
  ASSERT_TRUE(r.prefixed16(body));
  EXPECT_EQ(asText(body.rest()), "abc");
  std::uint32_t v = 0;
  EXPECT_FALSE(r.u24(v));  // only two bytes left, nothing consumed
  EXPECT_EQ(r.remaining(), 2u);
  std::uint16_t w = 0;
  ASSERT_TRUE(r.u16(w));
  EXPECT_EQ(w, 0x0102);
  const Bytes short_in{0x05, 'a'};
  ByteReader r2(short_in);
  EXPECT_FALSE(r2.prefixed8(body));  // announced length beyond the end
  EXPECT_EQ(r2.remaining(), 2u);
}

}  // namespace
// A queue that is read a little slower than it is filled never empties completely; it must still
// keep only about what is pending, and hand bytes out in order.
TEST(AppendQueued, StaysBoundedWhenNeverDrained) {
  Bytes buf;
  std::size_t offset = 0;
  std::uint8_t next = 0, expect = 0;
  for (int round = 0; round < 10000; ++round) {
    Bytes chunk(100);
    for (auto& b : chunk) b = next++;
    appendQueued(buf, offset, chunk);
    for (int i = 0; i < 99; ++i, ++offset) ASSERT_EQ(buf[offset], expect++);
  }
  EXPECT_EQ(buf.size() - offset, 10000u);
  EXPECT_LE(buf.size(), 2 * (buf.size() - offset) + 100);
}

}  // namespace vestral
