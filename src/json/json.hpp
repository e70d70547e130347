// A strict JSON (RFC 8259) reader that keeps every value's position, and helpers that read
// records out of it the way our files are read: keys matched exactly, then in any letter case;
// the later of two equal keys wins; null is the empty value; wrong types are errors that say
// what and where.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vestral::json {

// Line and column (both from 1; columns count characters) of the first byte of a value.
struct Position {
  int line = 1;
  int column = 1;
};

enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

struct Member;

// One parsed value. Numbers keep their literal text so that each reader decides what it accepts.
// Move-only; destroying a deeply nested value does not recurse.
class Value {
 public:
  Value() = default;
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value();

  bool isNull() const { return kind == Kind::kNull; }

  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;             // a string's content (UTF-8), or a number's literal
  std::vector<Value> items;     // array elements
  std::vector<Member> members;  // object members in document order, duplicates kept
  Position pos;
};

struct Member {
  std::string key;
  Position pos;  // of the key
  Value value;
};

// Nesting deeper than this is refused instead of exhausting memory.
inline constexpr int kMaxDepth = 10000;

// Exactly one value, with only white space around it. A byte-order mark is an error. Invalid
// UTF-8 and unpaired surrogate escapes inside strings read as U+FFFD.
Result<Value> parse(std::string_view text);

// The first value of `text`; `consumed` is set to the number of bytes it took. What follows is
// not looked at.
Result<Value> parseFirst(std::string_view text, std::size_t& consumed);

// "line 3, column 7"
std::string where(const Position& pos);

// Equal under Unicode simple case folding, for keys against ASCII member names: ASCII letters
// in either case, and U+017F / U+212A, which fold to "s" / "k".
bool equalFold(std::string_view key, std::string_view name);

// The index of the member name a key selects: an exact match first, then one in any letter
// case; -1 when none does.
int findMember(std::string_view key, std::span<const std::string_view> names);

// "cannot use number 4.5 as h2PoolSize (64-bit integer) at line 2, column 17"
Error typeError(const Value& value, std::string_view field, std::string_view want);

// Typed reads of one member; `field` names it in errors ("tls.insecure", "splitTunnel[2]").
// A null reads as the empty value.
Status readString(const Value& value, std::string_view field, std::string& out);
// An integer literal (no fraction, no exponent) that fits in 64 bits.
Status readInt64(const Value& value, std::string_view field, std::int64_t& out);
Status readBool(const Value& value, std::string_view field, bool& out);
// Three states: null leaves `set` false.
Status readOptionalBool(const Value& value, std::string_view field, bool& set, bool& out);
// An array of texts; null is the empty list, null elements are empty texts.
Status readStringArray(const Value& value, std::string_view field, std::vector<std::string>& out);
// An object or null; anything else is a type error.
Status expectObject(const Value& value, std::string_view field);

// Writes JSON the way our files are written: members in the order they are given, text escaped
// as JSON requires plus "<", ">", "&", U+2028 and U+2029 as \u escapes, and bytes that are not
// UTF-8 as \ufffd. With an indent, every member and element goes on a line of its own; empty
// objects and arrays stay "{}" and "[]". No newline follows the last closing bracket.
class Writer {
 public:
  explicit Writer(std::string indent = {}) : indent_(std::move(indent)) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);
  void string(std::string_view s);
  void integer(std::int64_t n);
  void boolean(bool b);
  void null();

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  void open(char bracket);
  void close(char bracket);
  void newline(std::size_t depth);

  std::string indent_;
  std::string out_;
  std::vector<bool> empty_;  // per open container: nothing written into it yet
  bool afterKey_ = false;
};

// `s` as a JSON string literal with the escaping above.
void appendQuoted(std::string& out, std::string_view s);

}  // namespace vestral::json
