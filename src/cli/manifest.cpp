/*
 * Decodes the update manifest: the first JSON value must be an object, and each of its nine
 * recognised members goes to the version string or to the amd64 or arm64 ReleaseEntry.
 */
#include "cli/manifest.hpp"

#include <array>

#include "json/json.hpp"

namespace vestral::cli {

std::optional<VersionInfo> decodeManifest(std::string_view body) {
  std::size_t consumed = 0;
  auto doc = json::parseFirst(body, consumed);
  if (!doc || doc->kind != json::Kind::kObject) return std::nullopt;
  static constexpr std::array<std::string_view, 9> kKeys = {
      "version",   "url_amd64",  "size_amd64",   "sha256_amd64", "sig_amd64",
      "url_arm64", "size_arm64", "sha256_arm64", "sig_arm64"};
  VersionInfo info;
  for (const auto& m : doc->members) {
    const int k = json::findMember(m.key, kKeys);
    // Unrecognised keys are skipped without error.
    if (k < 0) continue;
    const std::string_view key = kKeys[static_cast<std::size_t>(k)];
    if (key == "version") {
      if (!json::readString(m.value, key, info.Version)) return std::nullopt;
      continue;
    }
    // The architecture is chosen by the key's suffix and the field by its prefix; for example
    // size_arm64 is read as an int64 into arm64.size. Any listed member of the wrong type rejects
    // the whole manifest.
    ReleaseEntry& e = key.ends_with("amd64") ? info.amd64 : info.arm64;
    Status st;
    if (key.starts_with("url_")) {
      st = json::readString(m.value, key, e.url);
    } else if (key.starts_with("size_")) {
      st = json::readInt64(m.value, key, e.size);
    } else if (key.starts_with("sha256_")) {
      st = json::readString(m.value, key, e.sha256);
    } else {
      st = json::readString(m.value, key, e.signature);
    }
    if (!st) return std::nullopt;
  }
  return info;
}

}  // namespace vestral::cli
