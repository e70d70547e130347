// The update endpoint's manifest ("/version.json"): pure decoding, Asio- and network-free.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vestral::cli {

// One architecture's entry of the manifest: url_<arch>, size_<arch>, sha256_<arch>, sig_<arch>.
struct ReleaseEntry {
  std::string url;
  std::int64_t size = -1;
  std::string sha256;     // lower-case hex
  std::string signature;  // base64 Ed25519 signature of releaseStatement(...)
};
struct VersionInfo {
  std::string Version;
  ReleaseEntry amd64;
  ReleaseEntry arm64;
};

// The first JSON value of `body` as a manifest; members not listed are ignored, a listed member
// of the wrong type makes the whole manifest unusable.
std::optional<VersionInfo> decodeManifest(std::string_view body);

}  // namespace vestral::cli
