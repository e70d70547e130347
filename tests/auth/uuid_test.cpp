/*
 * Tests the UUID type: generated values are version 4 and survive String and ParseUUID, String
 * prints known bytes in the dashed lowercase form, and ParseUUID accepts either letter case and
 * loose dash placement but refuses bad input with exact messages.
 */
#include "auth/uuid.hpp"

#include <set>

#include <gtest/gtest.h>

namespace vestral::auth {
namespace {

TEST(UUID, GeneratedIsVersion4AndRoundTrips) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto u = GenerateUUID();
    ASSERT_TRUE(u.has_value()) << u.error().message();
    const std::string s = u->String();
    ASSERT_EQ(s.size(), 36u);
    // Position 14 is the version digit and position 19 the variant digit of a version 4 UUID,
    // whose variant bits allow only 8, 9, a or b.
    EXPECT_EQ(s[14], '4') << s;
    EXPECT_NE(std::string_view("89ab").find(s[19]), std::string_view::npos) << s;
    for (std::size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(s[k], '-') << s;
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef-"), std::string::npos) << s;
    auto back = ParseUUID(s);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, *u);
    seen.insert(s);
  }
  // Every one of the 200 generated strings must be distinct.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(UUID, StringOfKnownBytes) {
  UUID u{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee,
          0xff}};
  EXPECT_EQ(u.String(), "00112233-4455-6677-8899-aabbccddeeff");
}

TEST(UUID, ParseAccepts) {
  const UUID want{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc,
                   0xdd, 0xee, 0xff}};
  for (const char* s : {
           "00112233-4455-6677-8899-aabbccddeeff",
           "00112233-4455-6677-8899-AABBCCDDEEFF",  // either letter case
           "0011223344556677-8899-aabbccddeeff--",  // dashes anywhere, grouping not checked
           "----00112233445566778899aabbccddeeff",
       }) {
    auto u = ParseUUID(s);
    ASSERT_TRUE(u.has_value()) << s << ": " << u.error().message();
    EXPECT_EQ(*u, want) << s;
  }
}

TEST(UUID, ParseRefuses) {
  struct Case {
    std::string input;
    std::string error;
  };
  // The length check counts raw bytes and comes first, so 32 digits without dashes fail on length.
  // Only 36-byte inputs reach the dash-and-digit count and then the hex pairs, whose error names
  // the pair's index in the dashless text (the zz pair is byte 6).
  const Case cases[] = {
      {"00112233445566778899aabbccddeeff", "invalid uuid length: 32"},
      {"", "invalid uuid length: 0"},
      {"00112233-4455-6677-8899-aabbccddeeff0", "invalid uuid length: 37"},
      {"00112233-4455-6677-8899-aabbc-ddeeff", "invalid uuid format"},  // five dashes, 31 digits
      {"00112233-4455-zz77-8899-aabbccddeeff",
       "parse uuid byte 6: expected two hexadecimal digits"},
      {"0g112233-4455-6677-8899-aabbccddeeff",
       "parse uuid byte 0: expected two hexadecimal digits"},
      {"00112233-4455-6677-8899-aabbccddee f",
       "parse uuid byte 15: expected two hexadecimal digits"},
      // A byte that is not UTF-8 counts as the three bytes of U+FFFD: 34 digit bytes.
      {"00112233-4455-6677-8899-aabbccddeef\xff", "invalid uuid format"},
      // A two-byte character keeps the digit text at 32 bytes and fails as a pair.
      {"00112233-4455-6677-8899-aabbccddee\xc3\xa9",
       "parse uuid byte 15: expected two hexadecimal digits"},
  };
  for (const auto& c : cases) {
    auto u = ParseUUID(c.input);
    ASSERT_FALSE(u.has_value()) << c.input;
    // Messages are compared exactly, so rewording an error in ParseUUID breaks these cases.
    EXPECT_EQ(u.error().message(), c.error) << c.input;
  }
}

}  // namespace
}  // namespace vestral::auth
