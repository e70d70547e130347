// The subscription panel's answer, as route selection reads it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cli/subscription.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto resp = vestral::cli::decodeSubResponse(text);
  if (!resp) {
    // Every refusal says what was wrong.
    if (resp.error().message().empty()) std::abort();
    return 0;
  }
  // What was read decodes the same again.
  auto again = vestral::cli::decodeSubResponse(text);
  if (!again || again->routes.size() != resp->routes.size()) std::abort();
  return 0;
}
