// The update endpoint's manifest ("/version.json"): pure decoding, apart from the download.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vestral::cli {

struct VersionInfo {
  std::string Version;
  std::string URL;        // for the architecture of this build
  std::string Signature;  // base64 Ed25519 signature of the download
};

// The first JSON value of `body` as a manifest; no value when it is not an object or a known key
// does not hold text. Unknown keys are ignored.
std::optional<VersionInfo> decodeManifest(std::string_view body);

}  // namespace vestral::cli
