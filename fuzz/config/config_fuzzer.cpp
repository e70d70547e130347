// Configuration reader: any input either decodes or gives an error, never a crash; whatever
// decodes is written back and read again to the same record, in both layouts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = vestral::config::decodeClientConfig(text);
  if (!cfg) {
    if (cfg.error().message().empty()) std::abort();
    return 0;
  }
  for (auto layout : {vestral::config::Layout::kCompact, vestral::config::Layout::kIndented}) {
    const std::string written = vestral::config::encodeClientConfig(*cfg, layout);
    auto again = vestral::config::decodeClientConfig(written);
    if (!again || !(*again == *cfg)) std::abort();
    if (vestral::config::encodeClientConfig(*again, layout) != written) std::abort();
  }
  return 0;
}
