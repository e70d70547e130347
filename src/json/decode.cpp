/*
 * Turns parsed JSON values into typed record fields and builds the errors for values that do not
 * fit. Members are found by exact name, then by case folding. Each reader takes null as the empty
 * value and rejects other wrong kinds through typeError, which uses describeValue to name what was
 * found and where. readStringArray gives each element its own field name and reads it with
 * readString.
 */
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "json/json.hpp"

namespace vestral::json {
namespace {

// Only ASCII letters change; every byte of a multibyte UTF-8 sequence passes through unchanged.
char upperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// How a value is named in a type error; long number literals are cut short.
std::string describeValue(const Value& v) {
  switch (v.kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "boolean";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
    case Kind::kNumber: {
      constexpr std::size_t kShown = 40;
      // A 50-character literal shows its first 40 characters followed by "...".
      if (v.text.size() <= kShown) return "number " + v.text;
      return "number " + v.text.substr(0, kShown) + "...";
    }
  }
  // Reached only when kind holds a value outside the enumerators.
  return "value";
}

}  // namespace

// Walks the name and advances through the key by 1, 2 or 3 bytes per name character. Key "ID"
// against name "id" ends with i at 2, the key's size, so it matches; key "idx" stops at 2 of 3 and
// does not.
bool equalFold(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (const char want : name) {
    if (i >= key.size()) return false;
    const char upper = upperAscii(want);
    if (upperAscii(key[i]) == upper) {
      ++i;
      continue;
    }
    // The two non-ASCII characters whose simple case folding reaches an ASCII letter.
    if (upper == 'S' && key.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
      i += 2;
      continue;
    }
    if (upper == 'K' && key.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      i += 3;
      continue;
    }
    return false;
  }
  return i == key.size();
}

// The exact pass runs over all names first, so for names {"Host", "host"} the key "host" selects
// 1, not the case-folded 0.
int findMember(std::string_view key, std::span<const std::string_view> names) {
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (names[k] == key) return static_cast<int>(k);
  }
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (equalFold(key, names[k])) return static_cast<int>(k);
  }
  return -1;
}

Error typeError(const Value& value, std::string_view field, std::string_view want) {
  return errorf("cannot use {} as {} ({}) at {}", describeValue(value), field, want,
                where(value.pos));
}

Status readString(const Value& value, std::string_view field, std::string& out) {
  if (value.kind == Kind::kNull) {
    out.clear();
    return {};
  }
  if (value.kind != Kind::kString) return unexpected(typeError(value, field, "text"));
  out = value.text;
  return {};
}

Status readInt64(const Value& value, std::string_view field, std::int64_t& out) {
  constexpr std::string_view kWant = "64-bit integer";
  if (value.kind == Kind::kNull) {
    out = 0;
    return {};
  }
  if (value.kind != Kind::kNumber) return unexpected(typeError(value, field, kWant));
  const std::string& lit = value.text;
  // Fractions and exponents are refused from the text itself, so "1.0" and "1e3" fail even though
  // their values are whole.
  if (lit.find_first_of(".eE") != std::string::npos)
    return unexpected(typeError(value, field, kWant));
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), n);
  // A literal such as 9223372036854775808 gets its own out-of-range message instead of the type
  // error.
  if (ec == std::errc::result_out_of_range) {
    return unexpected(errorf("{} is out of range for {} ({}) at {}", describeValue(value), field,
                             kWant, where(value.pos)));
  }
  if (ec != std::errc() || end != lit.data() + lit.size())
    return unexpected(typeError(value, field, kWant));
  out = n;
  return {};
}

Status readBool(const Value& value, std::string_view field, bool& out) {
  if (value.kind == Kind::kNull) {
    out = false;
    return {};
  }
  if (value.kind != Kind::kBool) return unexpected(typeError(value, field, "true or false"));
  out = value.boolean;
  return {};
}

Status readOptionalBool(const Value& value, std::string_view field, bool& set, bool& out) {
  // Lets callers tell an explicit false apart from null, which both leave out false.
  if (value.kind == Kind::kNull) {
    set = false;
    out = false;
    return {};
  }
  if (value.kind != Kind::kBool) return unexpected(typeError(value, field, "true, false or null"));
  set = true;
  out = value.boolean;
  return {};
}

Status readStringArray(const Value& value, std::string_view field, std::vector<std::string>& out) {
  out.clear();
  if (value.kind == Kind::kNull) return {};
  if (value.kind != Kind::kArray) return unexpected(typeError(value, field, "array of texts"));
  out.reserve(value.items.size());
  // An element's errors name it with its index, such as servers[2]; elements read before a failing
  // one stay in out.
  for (std::size_t k = 0; k < value.items.size(); ++k) {
    std::string s;
    if (auto st = readString(value.items[k], fmt::format("{}[{}]", field, k), s); !st) return st;
    out.push_back(std::move(s));
  }
  return {};
}

Status expectObject(const Value& value, std::string_view field) {
  // Only the kind is checked here; null passes as an object with no members.
  if (value.kind != Kind::kObject && value.kind != Kind::kNull) {
    return unexpected(typeError(value, field, "object"));
  }
  return {};
}

}  // namespace vestral::json
