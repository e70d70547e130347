// The HTTP/1.1 exchange that opens a raw carrier: a browser-like GET for a harmless path, and the
// server's 200 response after which the connection carries the tunnel.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "wire/carrier_constants.hpp"

namespace vestral::carrier {

// Status line, headers, blank line and announced body must all fit in this many bytes.
inline constexpr std::size_t kRawResponseLimit = 8192;

// Shared with the server, which answers them.
inline constexpr const auto& kRawCoverPaths = wire::kCoverPaths;
inline constexpr std::string_view kRawUserAgent = wire::kUserAgent;

// One of the cover paths, each equally likely.
std::string randomRawPath();

std::string buildRawRequest(std::string_view host, std::string_view path);

struct RawResponseHead {
  std::size_t headerEnd = 0;  // offset of the CR LF CR LF that ends the header
  std::size_t contentLength = 0;
  std::size_t bodyEnd = 0;  // where the tunnel stream begins; never beyond kRawResponseLimit
};

// Looks at the response bytes received so far (at most kRawResponseLimit). No value: the header
// is not complete yet. Errors are the dial's refusals, in their final text.
Result<std::optional<RawResponseHead>> parseRawResponse(ByteView received);

}  // namespace vestral::carrier
