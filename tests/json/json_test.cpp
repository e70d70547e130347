/*
 * Tests the JSON reader and writer against fixed inputs and outputs. The reader cases cover string
 * escapes, turning invalid UTF-8 into replacement characters, line and column positions, the
 * nesting limit, and parsing only a leading value. The key cases cover case-folded name lookup.
 * The writer cases cover indented versus compact output and character escaping.
 */
#include "json/json.hpp"

#include <gtest/gtest.h>

namespace vestral::json {
namespace {

TEST(JsonReader, StringsDecode) {
  struct Case {
    std::string literal;
    std::string decoded;
  };
  // Each bad sequence gives its own replacement character. Each unpaired surrogate escape gives
  // one, and a high half before a plain escape gives one followed by that letter. Each stray byte
  // gives one, and the three bytes of the encoded surrogate give three.
  const Case cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},            // a surrogate pair
      {R"("\ud83dx\ude00")", "\xef\xbf\xbdx\xef\xbf\xbd"},  // unpaired halves
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},                                           // high half before a plain escape
      {"\"a\xff\xc3\"", "a\xef\xbf\xbd\xef\xbf\xbd"},  // bytes that are not UTF-8
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // UTF-8 encoded surrogate
  };
  for (const auto& c : cases) {
    auto v = parse(c.literal);
    // The error message is printed next to the failing literal, and the loop stops before
    // dereferencing a failed result.
    ASSERT_TRUE(v.has_value()) << c.literal << ": " << v.error().message();
    EXPECT_EQ(v->text, c.decoded) << c.literal;
  }
}

TEST(JsonReader, PositionsCountLinesAndCharacters) {
  auto v = parse("{\n  \"\xc3\xa9t\xc3\xa9\": [1,\n\t  true]}");
  ASSERT_TRUE(v.has_value());
  const Member& m = v->members.at(0);
  // Positions are 1-based: after two spaces, the key's opening quote sits at column 3.
  EXPECT_EQ(where(m.pos), "line 2, column 3");
  // The key's bytes take columns 4 to 6, and the closing quote, colon and space take 7 to 9, so
  // the array starts at column 10. Columns therefore count characters, not bytes.
  EXPECT_EQ(where(m.value.pos), "line 2, column 10");
  // The tab counts as one column, so after it and two spaces, true starts at column 4.
  EXPECT_EQ(where(m.value.items.at(1).pos), "line 3, column 4");
}

TEST(JsonReader, DeepNesting) {
  // Deep but allowed nesting parses and is freed without recursion; one level more is refused.
  const std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse(ok).has_value());
  // With kMaxDepth + 1 openers and no closers, the parser refuses at the bracket one level too
  // deep, before it ever reaches the missing ends.
  auto deep = parse(std::string(kMaxDepth + 1, '['));
  ASSERT_FALSE(deep.has_value());
  // The message shows the limit is 10000 and that the refused bracket is the 10001st character.
  EXPECT_EQ(deep.error().message(), "exceeded max depth of 10000 at line 1, column 10001");
}

TEST(JsonReader, ParseFirstStopsAfterTheValue) {
  std::size_t used = 0;
  auto v = parseFirst(R"( {"a":1} trailing)", used);
  ASSERT_TRUE(v.has_value());
  // used counts the leading space plus the seven characters of the object, 8 in all, but not the
  // space after it.
  EXPECT_EQ(used, 8u);
  // Unlike parseFirst, parse refuses anything left over after the value.
  EXPECT_FALSE(parse(R"({"a":1} trailing)").has_value());
}

TEST(JsonKeys, FoldAndExactFirst) {
  EXPECT_TRUE(equalFold("SERVERNAME", "serverName"));
  EXPECT_TRUE(
      equalFold("\xc5\xbf"
                "erver",
                "server"));  // U+017F long s
  EXPECT_TRUE(
      equalFold("\xe2\x84\xaa"
                "eyFile",
                "keyFile"));  // U+212A Kelvin sign
  // A prefix never matches, whichever side is the shorter.
  EXPECT_FALSE(equalFold("server", "serverName"));
  EXPECT_FALSE(equalFold("serverNam", "serverName"));
  // The folded names must match in full, so two characters never equal three.
  EXPECT_FALSE(equalFold("s\xc5\xbf", "ss1"));
  const std::string_view names[] = {"abc", "ABC"};
  EXPECT_EQ(findMember("ABC", names), 1);  // the exact spelling wins over an earlier folded one
  // With no exact spelling, the first folded match is taken; with no match at all, the result is
  // -1.
  EXPECT_EQ(findMember("Abc", names), 0);
  EXPECT_EQ(findMember("abd", names), -1);
}

TEST(JsonWriter, IndentedAndCompact) {
  auto build = [](Writer& w) {
    w.beginObject();
    w.key("a");
    w.beginArray();
    w.integer(-1);
    w.beginObject();
    w.endObject();
    w.beginArray();
    w.endArray();
    w.null();
    w.endArray();
    w.key("b");
    w.beginObject();
    w.key("c");
    w.boolean(false);
    w.endObject();
    w.endObject();
  };
  // Each nesting level adds the given indent string, and empty containers stay on one line as {}
  // and [].
  Writer indented("  ");
  build(indented);
  EXPECT_EQ(indented.text(),
            "{\n  \"a\": [\n    -1,\n    {},\n    [],\n    null\n  ],\n  \"b\": {\n    \"c\": "
            "false\n  }\n}");
  // A default Writer adds no spaces or newlines, not even after colons.
  Writer compact;
  build(compact);
  EXPECT_EQ(compact.text(), R"({"a":[-1,{},[],null],"b":{"c":false}})");
}

TEST(JsonWriter, Escaping) {
  std::string out;
  appendQuoted(
      out, "<a href=\"x\">&</a>\\\n\r\t\b\f\x01\x1f\x7f \xe2\x80\xa8\xe2\x80\xa9 \xc3\xa9 \xff!");
  EXPECT_EQ(out, R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e\\\n\r\t\b\f\u0001\u001f)"
                 "\x7f \\u2028\\u2029 \xc3\xa9 \\ufffd!\"");
}

}  // namespace
}  // namespace vestral::json
