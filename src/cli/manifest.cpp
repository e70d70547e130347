#include "cli/manifest.hpp"

#include <array>

#include "json/json.hpp"

namespace vestral::cli {
namespace {

#if defined(__x86_64__)
constexpr std::string_view kURLKey = "url_amd64";
constexpr std::string_view kSigKey = "sig_amd64";
#elif defined(__aarch64__)
constexpr std::string_view kURLKey = "url_arm64";
constexpr std::string_view kSigKey = "sig_arm64";
#else
constexpr std::string_view kURLKey = "";
constexpr std::string_view kSigKey = "";
#endif

}  // namespace

std::optional<VersionInfo> decodeManifest(std::string_view body) {
  std::size_t consumed = 0;
  auto doc = json::parseFirst(body, consumed);
  if (!doc || doc->kind != json::Kind::kObject) return std::nullopt;
  const std::array<std::string_view, 5> keys = {"version", "url_amd64", "url_arm64", "sig_amd64",
                                                "sig_arm64"};
  VersionInfo info;
  for (const auto& m : doc->members) {
    const int k = json::findMember(m.key, keys);
    if (k < 0) continue;
    const std::string_view key = keys[static_cast<std::size_t>(k)];
    std::string value;
    if (!json::readString(m.value, key, value)) return std::nullopt;
    if (key == "version") {
      info.Version = std::move(value);
    } else if (key == kURLKey) {
      info.URL = std::move(value);
    } else if (key == kSigKey) {
      info.Signature = std::move(value);
    }
  }
  return info;
}

}  // namespace vestral::cli
