// The raw carrier's HTTP response parser over arbitrary bytes, fed as DialRawStream feeds it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "carrier/raw_http.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vestral;
  using namespace vestral::carrier;
  if (size < 1) return 0;
  // The first byte chooses how the bytes arrive: reads of 1..256 bytes.
  const std::size_t step = static_cast<std::size_t>(data[0]) + 1;
  const ByteView input(data + 1, size - 1);
  std::size_t total = 0;
  for (;;) {
    if (total >= kRawResponseLimit) break;
    const std::size_t before = total;
    total = std::min({total + step, input.size(), kRawResponseLimit});
    if (total == before) break;
    auto parsed = parseRawResponse(input.first(total));
    if (!parsed) {
      check(!parsed.error().message().empty());
      break;
    }
    if (*parsed) {
      const RawResponseHead& head = **parsed;
      const std::string_view text = asText(input.first(total));
      check(text.starts_with("HTTP/1.1 200"));
      check(text.substr(head.headerEnd, 4) == "\r\n\r\n");
      check(head.bodyEnd == head.headerEnd + 4 + head.contentLength);
      check(head.bodyEnd <= kRawResponseLimit);
      break;
    }
    check(total < kRawResponseLimit);
  }
  return 0;
}
