// The update endpoint's answer, as the self-update check reads it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cli/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto info = vestral::cli::decodeManifest(body);
  // Decoding is a function of the text alone.
  if (info != std::nullopt) {
    const auto again = vestral::cli::decodeManifest(body);
    const auto same = [](const vestral::cli::ReleaseEntry& a, const vestral::cli::ReleaseEntry& b) {
      return a.url == b.url && a.size == b.size && a.sha256 == b.sha256 && a.signature == b.signature;
    };
    if (!again || again->Version != info->Version || !same(again->amd64, info->amd64) ||
        !same(again->arm64, info->arm64))
      std::abort();
  }
  return 0;
}
