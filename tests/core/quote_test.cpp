#include "core/quote.hpp"

#include <gtest/gtest.h>

namespace vestral {
namespace {

TEST(Quote, Table) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},  // printable UTF-8 stays
      {"\xff\xfe", R"("\xff\xfe")"},                               // invalid UTF-8
      {"\xe2\x80\xa8", R"("\u2028")"},                             // line separator
      {"\xc2\xa0", R"("\u00a0")"},                                 // no-break space
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},                     // language tag
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                       // encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vestral
