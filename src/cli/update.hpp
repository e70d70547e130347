// Self-update: replaces the program's own executable with a newer signed release.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/manifest.hpp"

namespace vestral::cli {

struct UpdateSettings {
  std::string currentVersion;  // a release version ("v1.4.0"); anything else never updates
  std::string manifestURL;     // https://<update host>/version.json
  std::string publicKey;       // base64 raw Ed25519 key; empty installs nothing
  std::string executable;      // the running program; symbolic links are resolved
  std::string arch;            // "amd64" or "arm64": whose entry of the manifest is used
  std::chrono::milliseconds manifestTimeout{3000};
  std::chrono::milliseconds downloadTimeout{60000};
  std::uint64_t maxDownloadBytes = 256u << 20;
  // When set and true, a request under way ends at once and nothing more is done.
  const std::atomic<bool>* cancel = nullptr;
};

// The settings this build runs with.
UpdateSettings defaultUpdateSettings();

// Meant to run on a thread of its own: prints only when a signed newer release is found and when
// it is installed, and is otherwise silent. The release key signs a statement of version,
// architecture, size and SHA-256 of the program; only a download matching a statement that it
// signed, for this architecture and a version newer than the running one, is installed.
void checkAndUpdate();
void checkAndUpdate(const UpdateSettings& settings);

// The pure pieces, Asio- and network-free.

// The exact bytes the release key signs:
//   "vestral release\nversion <v>\narch <arch>\nsize <n>\nsha256 <hex>\n"
std::string releaseStatement(std::string_view version, std::string_view arch, std::uint64_t size,
                             std::string_view sha256Hex);

// A release version is an optional "v" and one to four dot-separated decimal numbers ("v1.4",
// "2.0.1"); source revisions and other texts are not. Numbers compare one by one, missing ones as
// 0.
std::optional<std::vector<std::uint64_t>> parseReleaseVersion(std::string_view text);
// False also when either text is no release version: nothing can be ordered against it.
bool isNewerVersion(std::string_view candidate, std::string_view running);

// Ed25519 over `message` with the base64 raw public key; malformed keys or signatures are false.
bool signatureValid(std::string_view publicKey, std::string_view signature,
                    std::string_view message);

}  // namespace vestral::cli
