/*
 * Builds the HTTP/1.1 GET that opens a raw carrier and reads the server's response head out of the
 * bytes received so far. parseRawResponse looks only at the first kRawResponseLimit bytes: it
 * reports no value until CR LF CR LF appears, accepts only a status line starting "HTTP/1.1 200",
 * takes the first Content-Length line, and checks that header plus announced body fit the limit,
 * so that bodyEnd marks where tunnel bytes begin. trim, startsWithNoCase and parseLength serve
 * only that header scan.
 */
#include "carrier/raw_http.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include "core/quote.hpp"
#include "core/random.hpp"

namespace vestral::carrier {
namespace {

constexpr std::string_view kTerminator = "\r\n\r\n";
constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// Strips whitespace at both ends; an empty or all-whitespace view gives an empty view.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kWhiteSpace) - first + 1);
}

// Only `s` is lowered, so `prefix` must already be lowercase: "Content-Length: 5" matches
// "content-length:".
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         std::equal(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                    prefix.begin(), [](char c, char lower) {
                      return std::tolower(static_cast<unsigned char>(c)) == lower;
                    });
}

// kNone means the text is not a number, which leaves the length at 0; kOverflow means too many
// digits for size_t.
enum class LengthKind { kNone, kValue, kNegative, kOverflow };

// A decimal integer with an optional sign, nothing else; anything else counts as no number.
LengthKind parseLength(std::string_view text, std::size_t& value) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return LengthKind::kNone;
  }
  std::size_t v = 0;
  bool overflow = false;
  for (char c : text) {
    const auto digit = static_cast<std::size_t>(c - '0');
    // Stops before v * 10 + digit could pass size_t's maximum, so v never wraps.
    if (v > (std::numeric_limits<std::size_t>::max() - digit) / 10) {
      overflow = true;
      break;
    }
    v = v * 10 + digit;
  }
  // A minus sign counts only with nonzero digits: "-0" gives kValue 0, "-5" and an overflowing
  // negative give kNegative, "+7" gives 7, a lone "-" gives kNone.
  if (negative && (overflow || v != 0)) return LengthKind::kNegative;
  if (overflow) return LengthKind::kOverflow;
  value = v;
  return LengthKind::kValue;
}

}  // namespace

std::string randomRawPath() {
  // From the system's secure source: a predictable sequence of paths would mark our streams.
  const int last = static_cast<int>(kRawCoverPaths.size()) - 1;
  // Picks an index from 0 to size - 1, one per cover path.
  return std::string(kRawCoverPaths[static_cast<std::size_t>(randomInt(0, last))]);
}

std::string buildRawRequest(std::string_view host, std::string_view path) {
  std::string req;
  // The 256 bytes cover the fixed request line and header text around host and path.
  req.reserve(256 + host.size() + path.size());
  req.append("GET ").append(path).append(" HTTP/1.1\r\n");
  req.append("Host: ").append(host).append("\r\n");
  req.append("User-Agent: ").append(kRawUserAgent).append("\r\n");
  req.append("Accept: */*\r\n");
  req.append("Connection: keep-alive\r\n");
  req.append("\r\n");
  return req;
}

Result<std::optional<RawResponseHead>> parseRawResponse(ByteView received) {
  // Bytes past the limit are never searched, so a terminator beyond it counts as missing.
  const std::string_view text = asText(received.first(std::min(received.size(), kRawResponseLimit)));
  const std::size_t idx = text.find(kTerminator);
  if (idx == std::string_view::npos) {
    // With the limit filled and no terminator, more data cannot help; below it, more bytes are
    // awaited.
    if (text.size() >= kRawResponseLimit) {
      return unexpected(Error("raw: HTTP response too large or missing header terminator"));
    }
    return std::optional<RawResponseHead>{};
  }
  if (!text.starts_with("HTTP/1.1 200")) {
    // The error quotes the status line only, up to its first CR LF.
    return unexpected(
        errorf("raw: server returned non-200: {}", text.substr(0, text.find("\r\n"))));
  }

  RawResponseHead head;
  head.headerEnd = idx;
  std::string_view lengthText;
  std::string_view rest = text.substr(0, idx);
  while (!rest.empty()) {
    const std::size_t eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    // The status line is scanned too, but it never matches the header name.
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 2);
    constexpr std::string_view kName = "content-length:";
    if (!startsWithNoCase(line, kName)) continue;
    const std::string_view value = trim(line.substr(kName.size()));
    std::size_t length = 0;
    switch (parseLength(value, length)) {
      // An unparsable value still ends the search, leaving contentLength at 0.
      case LengthKind::kNone:
        break;
      case LengthKind::kValue:
        head.contentLength = length;
        break;
      case LengthKind::kNegative:
        return unexpected(errorf("raw: invalid Content-Length: {}", quote(value)));
      case LengthKind::kOverflow:
        // Saturates so that the size check below always rejects it.
        head.contentLength = std::numeric_limits<std::size_t>::max();
        break;
    }
    lengthText = value;
    break;
  }
  // The tunnel stream starts right after the body; a body we cannot hold would leave us guessing.
  const std::size_t headerBytes = idx + kTerminator.size();
  // Written as a subtraction so a huge length cannot overflow; headerBytes never exceeds the limit
  // because the terminator lies within it. With idx 100, headerBytes is 104 and lengths up to 8088
  // pass, so bodyEnd stays within 8192.
  if (head.contentLength > kRawResponseLimit - headerBytes) {
    return unexpected(
        errorf("raw: HTTP response too large: header and Content-Length {} exceed {} bytes",
               lengthText, kRawResponseLimit));
  }
  head.bodyEnd = headerBytes + head.contentLength;
  return std::optional<RawResponseHead>{head};
}

}  // namespace vestral::carrier
