/*
 * Parses JSON text into Value trees using an explicit stack instead of recursion, recording the
 * line and column of every value and key. Parser::value pushes each container as it opens. Each
 * finished value is attached to the innermost open container, and a container that closes is
 * attached to its parent in turn, until the stack is empty. All reading moves forward through
 * advance(), which keeps the position up to date. parse then requires that only white space
 * follows. parseFirst instead reports how many bytes the value used. Value's destructor also
 * avoids recursion.
 */
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "json/json.hpp"
#include "core/hex.hpp"

namespace vestral::json {

Value::~Value() {
  // Leaves return at once. adopt moves every child onto the work list and clears the now-empty
  // husks, so each Value destroyed here has no children left and the destructor never nests.
  if (items.empty() && members.empty()) return;
  // Children are moved onto a work list so that a deep nesting never deepens the call stack.
  std::vector<Value> pending;
  auto adopt = [&pending](Value& v) {
    for (auto& item : v.items) pending.push_back(std::move(item));
    for (auto& member : v.members) pending.push_back(std::move(member.value));
    v.items.clear();
    v.members.clear();
  };
  adopt(*this);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    adopt(v);
  }
}

std::string where(const Position& pos) {
  return fmt::format("line {}, column {}", pos.line, pos.column);
}

namespace {

// How an unexpected character is named in messages: 'x' for printable ASCII, U+XXXX for other
// characters, "byte 0xNN" for bytes that are not UTF-8.
std::string describeChar(std::string_view text, std::size_t i) {
  const auto b = static_cast<std::uint8_t>(text[i]);
  // An apostrophe is shown as '\'' so that the quoting stays readable.
  if (b >= 0x20 && b < 0x7F) return b == '\'' ? "'\\''" : fmt::format("'{}'", static_cast<char>(b));
  char32_t cp = 0;
  // A zero length from decodeUtf8 is treated as a byte that starts no valid sequence.
  if (decodeUtf8(text, i, cp) == 0) return fmt::format("byte 0x{:02x}", b);
  return fmt::format("U+{:04X}", static_cast<std::uint32_t>(cp));
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<Value> value() {
    // The mark is looked for only at the very start of the text.
    if (text_.substr(0, 3) == "\xEF\xBB\xBF")
      return unexpected(errorf("unexpected byte order mark at {}", where(here())));
    // Open containers; the innermost is last. For objects, `key` holds the member being read.
    struct Open {
      Value container;
      std::string key;
      Position keyPos;
    };
    std::vector<Open> stack;
    Value done;
    for (;;) {
      // A value starts here.
      skipSpace();
      if (atEnd()) return unexpected(endError());
      Value v;
      v.pos = here();
      const char c = peek();
      if (c == '{' || c == '[') {
        // The stack holds only open containers, so the 10001st nested bracket is the one refused.
        if (stack.size() >= static_cast<std::size_t>(kMaxDepth)) {
          return unexpected(errorf("exceeded max depth of {} at {}", kMaxDepth, where(here())));
        }
        advance();
        v.kind = c == '{' ? Kind::kObject : Kind::kArray;
        // For an object, key and keyPos stay empty until memberKey fills them for each member.
        stack.push_back(Open{std::move(v), {}, {}});
        skipSpace();
        if (atEnd()) return unexpected(endError());
        // An empty container closes at once and then goes through the attach loop like a scalar.
        if (peek() == (c == '{' ? '}' : ']')) {
          advance();
          v = std::move(stack.back().container);
          stack.pop_back();
        } else {
          if (c == '{') {
            if (auto st = memberKey(stack.back().key, stack.back().keyPos,
                                    "looking for beginning of object key string");
                !st) {
              return unexpected(std::move(st.error()));
            }
          }
          continue;  // read the first member's value or the first element
        }
      } else if (auto st = scalar(v); !st) {
        return unexpected(std::move(st.error()));
      }
      // `v` is complete: hand it to the enclosing containers, closing those that end here.
      for (;;) {
        if (stack.empty()) {
          done = std::move(v);
          break;
        }
        Open& top = stack.back();
        const bool isObject = top.container.kind == Kind::kObject;
        if (isObject) {
          // The key is moved out here; after a comma, memberKey refills it for the next member.
          top.container.members.push_back(Member{std::move(top.key), top.keyPos, std::move(v)});
        } else {
          top.container.items.push_back(std::move(v));
        }
        skipSpace();
        if (atEnd()) return unexpected(endError());
        const char next = peek();
        if (next == ',') {
          advance();
          // Reading the next key right after the comma makes {"a":1,} fail at the key, while [1,]
          // fails when the next value is looked for.
          if (isObject) {
            skipSpace();
            if (auto st =
                    memberKey(top.key, top.keyPos, "looking for beginning of object key string");
                !st) {
              return unexpected(std::move(st.error()));
            }
          }
          break;  // the next value follows
        }
        if (next == (isObject ? '}' : ']')) {
          advance();
          // The closed container becomes the value for its parent on the next pass, so "[[1]]"
          // closes both brackets in one run of this loop.
          v = std::move(top.container);
          stack.pop_back();
          continue;
        }
        return unexpected(
            charError(isObject ? "after object key:value pair" : "after array element"));
      }
      if (stack.empty()) return done;
    }
  }

  Status onlySpaceLeft() {
    skipSpace();
    if (!atEnd()) return unexpected(charError("after top-level value"));
    return {};
  }

  // The value() loop returns right after a value's last byte, so for " 12 x" the offset is 3:
  // leading space counts, trailing space does not.
  std::size_t offset() const { return i_; }

 private:
  bool atEnd() const { return i_ >= text_.size(); }
  char peek() const { return text_[i_]; }
  Position here() const { return Position{line_, column_}; }

  void advance() {
    const auto b = static_cast<std::uint8_t>(text_[i_++]);
    if (b == '\n') {
      ++line_;
      column_ = 1;
    } else if ((b & 0xC0) != 0x80) {
      ++column_;
    }
  }

  void skipSpace() {
    while (!atEnd()) {
      const char c = peek();
      // Only these four bytes are JSON white space; a form feed, for example, is an invalid
      // character.
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      advance();
    }
  }

  Error endError() const { return Error("unexpected end of JSON input"); }
  Error charError(std::string_view context) const {
    return errorf("invalid character {} {} at {}", describeChar(text_, i_), context, where(here()));
  }

  // A member's key and its colon; the value follows.
  Status memberKey(std::string& key, Position& pos, std::string_view context) {
    if (atEnd()) return unexpected(endError());
    if (peek() != '"') return unexpected(charError(context));
    pos = here();
    key.clear();
    if (auto st = string(key); !st) return st;
    skipSpace();
    if (atEnd()) return unexpected(endError());
    if (peek() != ':') return unexpected(charError("after object key"));
    advance();
    return {};
  }

  Status scalar(Value& v) {
    const char c = peek();
    if (c == '"') {
      v.kind = Kind::kString;
      return string(v.text);
    }
    if (c == '-' || isDigit(c)) {
      v.kind = Kind::kNumber;
      return number(v.text);
    }
    if (c == 't') {
      v.kind = Kind::kBool;
      // The fields are set before the literal is checked; a mismatch fails the whole parse, so a
      // half-set value is never returned.
      v.boolean = true;
      return literal("true");
    }
    if (c == 'f') {
      v.kind = Kind::kBool;
      return literal("false");
    }
    // The Value is already null by default, so only the spelling is checked.
    if (c == 'n') return literal("null");
    return unexpected(charError("looking for beginning of value"));
  }

  Status literal(std::string_view word) {
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (atEnd()) return unexpected(endError());
      if (peek() != word[k]) {
        return unexpected(charError(fmt::format("in literal {} (expecting '{}')", word, word[k])));
      }
      advance();
    }
    return {};
  }

  Status number(std::string& out) {
    const std::size_t start = i_;
    auto digits = [this]() {
      while (!atEnd() && isDigit(peek())) advance();
    };
    auto needDigit = [this]() -> Status {
      if (atEnd()) return unexpected(endError());
      if (!isDigit(peek())) return unexpected(charError("in numeric literal"));
      return {};
    };
    // Follows the JSON grammar: an optional minus, then either a single 0 or a run of digits, then
    // an optional fraction and exponent. "01" stops after the 0, and the 1 then fails in the
    // caller as an invalid character; "-" alone fails in needDigit.
    if (peek() == '-') advance();
    if (auto st = needDigit(); !st) return st;
    if (peek() == '0') {
      advance();
    } else {
      digits();
    }
    if (!atEnd() && peek() == '.') {
      advance();
      if (auto st = needDigit(); !st) return st;
      digits();
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      advance();
      if (!atEnd() && (peek() == '+' || peek() == '-')) advance();
      if (auto st = needDigit(); !st) return st;
      digits();
    }
    // The literal is kept raw, so each reader decides what range and form it accepts.
    out.assign(text_.substr(start, i_ - start));
    return {};
  }

  // Four hex digits after "\u".
  Result<char32_t> hex4() {
    char32_t cp = 0;
    for (int k = 0; k < 4; ++k) {
      if (atEnd()) return unexpected(endError());
      const int h = hexValue(peek());
      if (h < 0) return unexpected(charError("in \\u hexadecimal character escape"));
      // Each hex digit shifts in four bits: "00e9" gives 0xE9.
      cp = (cp << 4) | static_cast<char32_t>(h);
      advance();
    }
    return cp;
  }

  Status string(std::string& out) {
    advance();  // the opening quote
    for (;;) {
      if (atEnd()) return unexpected(endError());
      const auto b = static_cast<std::uint8_t>(peek());
      if (b == '"') {
        advance();
        return {};
      }
      // Raw control bytes must be escaped in JSON strings, so they are refused.
      if (b < 0x20) return unexpected(charError("in string literal"));
      if (b == '\\') {
        advance();
        if (auto st = escape(out); !st) return st;
        continue;
      }
      if (b < 0x80) {
        out.push_back(static_cast<char>(b));
        advance();
        continue;
      }
      char32_t cp = 0;
      const std::size_t len = decodeUtf8(text_, i_, cp);
      // Each byte that starts no valid sequence becomes one U+FFFD, and the scan resumes at the
      // next byte.
      if (len == 0) {
        appendUtf8(out, kReplacementChar);
        advance();
        continue;
      }
      // Valid multibyte sequences are copied byte for byte.
      out.append(text_.substr(i_, len));
      for (std::size_t k = 0; k < len; ++k) advance();
    }
  }

  Status escape(std::string& out) {
    if (atEnd()) return unexpected(endError());
    const char c = peek();
    char plain = 0;
    switch (c) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        return unexpected(charError("in string escape code"));
    }
    advance();
    if (c != 'u') {
      out.push_back(plain);
      return {};
    }
    auto first = hex4();
    if (!first) return unexpected(std::move(first.error()));
    char32_t cp = *first;
    if (cp >= 0xD800 && cp <= 0xDBFF && text_.substr(i_, 2) == "\\u") {
      // A high surrogate pairs with a following low one; otherwise it stands alone.
      const std::size_t save = i_;
      const int saveLine = line_;
      const int saveColumn = column_;
      advance();
      advance();
      auto second = hex4();
      if (!second) return unexpected(std::move(second.error()));
      if (*second >= 0xDC00 && *second <= 0xDFFF) {
        appendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00));
        return {};
      }
      // The rewind, including line and column, makes the second escape be read again on its own
      // when the string loop next sees its backslash.
      i_ = save;
      line_ = saveLine;
      column_ = saveColumn;
    }
    // A lone high or low surrogate cannot be written as UTF-8, so it becomes U+FFFD.
    appendUtf8(out, cp >= 0xD800 && cp <= 0xDFFF ? kReplacementChar : cp);
    return {};
  }

  std::string_view text_;
  std::size_t i_ = 0;
  int line_ = 1;
  int column_ = 1;
};

}  // namespace

Result<Value> parse(std::string_view text) {
  Parser p(text);
  auto v = p.value();
  if (!v) return v;
  if (auto st = p.onlySpaceLeft(); !st) return unexpected(std::move(st.error()));
  return v;
}

Result<Value> parseFirst(std::string_view text, std::size_t& consumed) {
  Parser p(text);
  auto v = p.value();
  // consumed is left untouched when parsing fails.
  if (v) consumed = p.offset();
  return v;
}

}  // namespace vestral::json
