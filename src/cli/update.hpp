// Self-update: replaces the program's own executable with a newer signed release.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

namespace vestral::cli {

struct UpdateSettings {
  std::string currentVersion;  // "dev" never updates
  std::string manifestURL;     // https://<update host>/version.json
  std::string publicKey;       // base64 raw Ed25519 key; empty installs nothing
  std::string executable;      // the running program; symbolic links are resolved
  std::chrono::milliseconds manifestTimeout{3000};
  std::chrono::milliseconds downloadTimeout{60000};
  // When set and true, a request under way ends at once and nothing more is done.
  const std::atomic<bool>* cancel = nullptr;
};

// The settings this build runs with.
UpdateSettings defaultUpdateSettings();

// Meant to run on a thread of its own: prints only when an update is found and when one is
// installed, and is otherwise silent. Nothing is installed unless the download carries a valid
// signature by the release key.
void checkAndUpdate();
void checkAndUpdate(const UpdateSettings& settings);

}  // namespace vestral::cli
