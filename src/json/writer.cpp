/*
 * Writes JSON incrementally. appendQuoted escapes strings. Writer keeps one flag per open
 * container in empty_, so beforeValue can place the comma and indentation before each key or
 * value. A key sets afterKey_, which keeps the value that follows on the key's line with no comma.
 * close() reads empty_.back(), so each end call needs an earlier matching begin.
 */
#include <cstdint>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "json/json.hpp"

namespace vestral::json {

void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          // Controls must be escaped; "<", ">" and "&" are, so that the text is safe inside HTML.
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out += "\\u00";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = decodeUtf8(s, i, cp);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      // Line and paragraph separators end a line in JavaScript source.
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

void Writer::newline(std::size_t depth) {
  out_.push_back('\n');
  for (std::size_t k = 0; k < depth; ++k) out_ += indent_;
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (empty_.empty()) return;  // the top-level value
  if (!empty_.back()) out_.push_back(',');
  empty_.back() = false;
  // The depth is the number of open containers, so the members of a top-level object are indented
  // once.
  if (!indent_.empty()) newline(empty_.size());
}

void Writer::open(char bracket) {
  beforeValue();
  out_.push_back(bracket);
  empty_.push_back(true);
}

void Writer::close(char bracket) {
  const bool wasEmpty = empty_.back();
  empty_.pop_back();
  // A container with nothing written into it gets no newline, which keeps it as "{}" or "[]".
  if (!wasEmpty && !indent_.empty()) newline(empty_.size());
  out_.push_back(bracket);
}

void Writer::beginObject() {
  open('{');
}
void Writer::endObject() {
  close('}');
}
void Writer::beginArray() {
  open('[');
}
void Writer::endArray() {
  close(']');
}

void Writer::key(std::string_view name) {
  beforeValue();
  appendQuoted(out_, name);
  // With an indent the colon is followed by a space.
  out_ += indent_.empty() ? ":" : ": ";
  afterKey_ = true;
}

void Writer::string(std::string_view s) {
  beforeValue();
  appendQuoted(out_, s);
}

void Writer::integer(std::int64_t n) {
  beforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", n);
}

void Writer::boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
}

void Writer::null() {
  beforeValue();
  out_ += "null";
}

}  // namespace vestral::json
