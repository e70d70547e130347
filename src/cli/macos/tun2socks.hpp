// Finding and installing the tun2socks program.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vestral::cli::macos {

inline constexpr std::string_view kTun2SocksVersion = "v2.6.0";
inline constexpr std::string_view kTun2SocksName = "tun2socks";

// Next to the running executable, then on PATH; empty when neither has one.
std::string findTun2Socks();

// Values fixed when the program is built, gathered so tests can point them elsewhere.
struct InstallSettings {
  std::string releaseBase;  // one folder per version below it
  std::string releasePage;
  std::string version;
  std::string os;
  std::string arch;
  std::map<std::string, std::string, std::less<>> digests;  // archive file name → SHA-256 hex
  // The release archives are a few MiB; a site that sends far more, or takes far longer, is not a
  // release site.
  std::size_t maxArchiveBytes = 64u << 20;
  std::chrono::milliseconds downloadTimeout{300000};
};
InstallSettings builtInstallSettings();

struct DownloadTarget {
  std::string url;  // empty when the platform has no release archive
  std::string binName;
};
DownloadTarget tun2socksDownloadURL();
DownloadTarget tun2socksDownloadURL(const InstallSettings& settings);

// Writes the first entry named binName or tun2socks* to destPath, which must not exist yet (not
// even as a dangling symbolic link); the entry's own path never decides where the output goes.
Status extractFromZip(std::string_view zipPath, std::string_view binName,
                      std::string_view destPath);

// The install-tun command without the process exit: the exit status, messages to out/err.
int installTun2Socks(const InstallSettings& settings, const Result<std::string>& executable,
                     std::FILE* out, std::FILE* err);

}  // namespace vestral::cli::macos
