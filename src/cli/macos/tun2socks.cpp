/*
 * Finds the tun2socks program and installs it from a release archive whose SHA-256 must match a
 * digest built into the program. installTun2Socks checks, in order, that the platform is
 * supported, the executable path is known, nothing is already installed, a digest exists and no
 * dangling link holds the install path. Only then does it download the archive into memory, hash
 * those bytes and open the same buffer as a zip. extractEntry is shared with extractFromZip, which
 * reads an archive from disk instead. Both write through an ExclusiveFile and hard-link it into
 * place, so an existing destination is never overwritten.
 */
#include "cli/macos/tun2socks.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "cli/macos/download.hpp"
#include "cli/safe_file.hpp"
#include "core/sys_error.hpp"
#include "platform/system.hpp"
#include "tun2socks_settings.hpp"

namespace vestral::cli::macos {
namespace {

// stat follows symbolic links, so a dangling link counts as absent here; installTun2Socks checks
// for that case separately with lstat.
bool isNonDirectory(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// For example, os "darwin" and arch "arm64" give "tun2socks-darwin-arm64.zip". That name is both
// the key looked up in InstallSettings::digests and the last part of the download URL.
std::string archiveName(const InstallSettings& s) {
  return fmt::format("{}-{}-{}.zip", kTun2SocksName, s.os, s.arch);
}

// Only these four os/arch pairs get a URL; any other pair leaves DownloadTarget::url empty, which
// installTun2Socks reports as an unsupported platform.
bool hasReleaseArchive(std::string_view os, std::string_view arch) {
  return (os == "darwin" || os == "linux") && (arch == "amd64" || arch == "arm64");
}

// Turns a libzip error code, as filled in by zip_open, into an Error; zip_error_fini runs only
// after the text has been handed to Error.
Error zipError(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  Error e(zip_error_strerror(&ze));
  zip_error_fini(&ze);
  return e;
}

// Lower-case hex, two digits per byte, so 64 characters for SHA-256; installTun2Socks compares it
// with the lower-cased built-in digest.
std::string sha256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// Lower-cases byte by byte; the cast to unsigned char keeps bytes above 127 from reaching tolower
// as negative values.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Writes the first entry named binName or tun2socks* to destPath: into a file made exclusively
// beside it, then linked into place, so that nothing already there (a dangling symbolic link
// included) is written through or replaced. `mode`, when given, is set on the file before it
// appears.
Status extractEntry(zip_t* za, std::string_view binName, std::string_view destPath,
                    std::optional<mode_t> mode) {
  // Every scanned name is collected, so the not-found error can list the archive's entries.
  const zip_int64_t count = zip_get_num_entries(za, 0);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    const std::string name = raw != nullptr ? raw : "";
    names.push_back(name);
    // Directory entries (trailing slash) and unnamed ones are skipped. Only the base name after
    // the last slash is matched, so the entry's directories never influence where the output goes.
    if (name.empty() || name.back() == '/') continue;
    const std::size_t slash = name.rfind('/');
    const std::string_view base = slash == std::string::npos
                                      ? std::string_view(name)
                                      : std::string_view(name).substr(slash + 1);
    // A base name equal to binName, or starting with tun2socks (for example
    // tun2socks-darwin-arm64), matches; the first match in archive order wins.
    if (base != binName && !base.starts_with(kTun2SocksName)) continue;

    zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (zf == nullptr) return unexpected(wrapf(Error(zip_strerror(za)), "open zip entry"));
    // Closes the entry on every return path below.
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entry(zf, zip_fclose);
    const std::string dest(destPath);
    // Removed again by its destructor: after the link only the destination's name remains.
    auto out = ExclusiveFile::create(dest + ".tmp-", 0666);
    if (!out) return unexpected(wrapf(std::move(out.error()), "create output"));
    // Copies the entry 64 KiB at a time; zip_fread returns 0 at the end of the entry and a
    // negative count on a read or decompression error.
    std::array<char, 64 * 1024> buf;
    for (;;) {
      const zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
      if (n < 0) return unexpected(wrapf(Error(zip_file_strerror(zf)), "extract"));
      if (n == 0) break;
      if (auto st = out->write(std::string_view(buf.data(), static_cast<std::size_t>(n))); !st) {
        return unexpected(wrapf(std::move(st.error()), "extract"));
      }
    }
    // The mode is set on the descriptor before finish and link, so the file never appears at
    // destPath with another mode. extractFromZip passes no mode and keeps the 0666-less-umask mode
    // from creation.
    if (mode && ::fchmod(out->fd(), *mode) != 0) {
      return unexpected(wrapf(pathError("chmod", out->path(), errno), "extract"));
    }
    if (auto st = out->finish(); !st) return unexpected(wrapf(std::move(st.error()), "extract"));
    // link fails with EEXIST when anything, including a dangling symbolic link, already holds the
    // destination name. On success out's destructor removes the temporary name, leaving only
    // destPath.
    if (::link(out->path().c_str(), dest.c_str()) != 0) {
      return unexpected(wrapf(pathError("link", dest, errno), "create output"));
    }
    return {};
  }
  return unexpected(
      errorf("tun2socks binary not found in zip (entries: [{}])", fmt::join(names, " ")));
}

using ZipPtr = std::unique_ptr<zip_t, decltype(&zip_discard)>;

// The buffer is used in place (freep 0), so data must outlive the returned handle;
// installTun2Socks keeps d.body alive until extraction ends.
Result<ZipPtr> openZipData(std::string_view data) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &ze);
  if (src == nullptr) {
    Error e(zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return unexpected(wrapf(std::move(e), "open zip"));
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &ze);
  if (za == nullptr) {
    // When zip_open_from_source fails, the caller still owns the source and frees it here. On
    // success the zip_t owns it and zip_discard releases both.
    zip_source_free(src);
    Error e(zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return unexpected(wrapf(std::move(e), "open zip"));
  }
  zip_error_fini(&ze);
  return ZipPtr(za, zip_discard);
}

}  // namespace

// The executable's own directory is tried first, so a copy installed by installTun2Socks wins over
// one on PATH; a directory with that name is ignored.
std::string findTun2Socks() {
  if (auto exe = platform::executablePath()) {
    const std::filesystem::path candidate =
        std::filesystem::path(*exe).parent_path() / std::string(kTun2SocksName);
    if (isNonDirectory(candidate)) return candidate.string();
  }
  if (auto onPath = platform::lookPath(kTun2SocksName)) return *onPath;
  return {};
}

// Every value comes from build-time macros. A digest macro with no text leaves its archive out of
// the map, and installTun2Socks then refuses to download that archive.
InstallSettings builtInstallSettings() {
  InstallSettings s;
  s.releaseBase = VESTRAL_TUN2SOCKS_RELEASE_BASE;
  s.releasePage = VESTRAL_TUN2SOCKS_RELEASE_PAGE;
  s.version = std::string(kTun2SocksVersion);
  s.os = std::string(platform::osName());
  s.arch = std::string(platform::archName());
  const std::pair<const char*, const char*> pinned[] = {
      {"tun2socks-darwin-amd64.zip", VESTRAL_TUN2SOCKS_SHA256_DARWIN_AMD64},
      {"tun2socks-darwin-arm64.zip", VESTRAL_TUN2SOCKS_SHA256_DARWIN_ARM64},
      {"tun2socks-linux-amd64.zip", VESTRAL_TUN2SOCKS_SHA256_LINUX_AMD64},
      {"tun2socks-linux-arm64.zip", VESTRAL_TUN2SOCKS_SHA256_LINUX_ARM64},
  };
  for (const auto& [name, digest] : pinned) {
    if (*digest != '\0') s.digests.emplace(name, digest);
  }
  return s;
}

DownloadTarget tun2socksDownloadURL() {
  return tun2socksDownloadURL(builtInstallSettings());
}

// With releaseBase B, version v2.6.0 and darwin/arm64 the URL is
// B/v2.6.0/tun2socks-darwin-arm64.zip. On other platforms url stays empty and only binName is set.
DownloadTarget tun2socksDownloadURL(const InstallSettings& s) {
  DownloadTarget t;
  t.binName = std::string(kTun2SocksName);
  if (hasReleaseArchive(s.os, s.arch)) {
    t.url = fmt::format("{}/{}/{}", s.releaseBase, s.version, archiveName(s));
  }
  return t;
}

Status extractFromZip(std::string_view zipPath, std::string_view binName,
                      std::string_view destPath) {
  int code = 0;
  const std::string zp(zipPath);
  zip_t* za = zip_open(zp.c_str(), ZIP_RDONLY, &code);
  if (za == nullptr) return unexpected(wrapf(zipError(code), "open zip"));
  // Owns za, so the archive is discarded after extractEntry returns, whether it succeeded or not.
  ZipPtr archive(za, zip_discard);
  return extractEntry(za, binName, destPath, std::nullopt);
}

// Returns the exit status: 0 when tun2socks is installed now or was already present, 1 otherwise,
// with the reason on err.
int installTun2Socks(const InstallSettings& settings, const Result<std::string>& executable,
                     std::FILE* out, std::FILE* err) {
  // Flushes out before writing to err, so the two streams' messages appear in order when both go
  // to one terminal.
  auto failWith = [&](std::string text) {
    std::fflush(out);
    fmt::print(err, "{}", text);
    std::fflush(err);
    return 1;
  };
  const DownloadTarget target = tun2socksDownloadURL(settings);
  if (target.url.empty()) {
    return failWith(fmt::format("unsupported platform: {}/{}\ndownload manually from {}\n",
                                settings.os, settings.arch, settings.releasePage));
  }
  if (!executable) {
    return failWith(fmt::format("cannot determine executable path: {}\n", executable.error()));
  }
  const std::string installPath =
      (std::filesystem::path(*executable).parent_path() / target.binName).string();
  // An existing non-directory at the install path counts as installed and ends here with status 0,
  // before any network access.
  if (isNonDirectory(installPath)) {
    fmt::print(out,
               "tun2socks already installed at {}\nTo reinstall, remove it first and run again.\n",
               installPath);
    std::fflush(out);
    return 0;
  }
  // Refused before anything is fetched: an archive that cannot be checked is not downloaded.
  const std::string name = archiveName(settings);
  const auto expected = settings.digests.find(name);
  if (expected == settings.digests.end()) {
    return failWith(fmt::format(
        "no SHA-256 digest for {} is built into this program: refusing to download it\n"
        "install tun2socks {} by hand from {}: put the program at {} or in a directory on PATH\n",
        name, settings.version, settings.releasePage, installPath));
  }
  // Reached when stat found no non-directory at the path. If lstat still succeeds, some entry
  // holds the name, such as a symbolic link to a missing file, and the final link would refuse it
  // after a full download.
  if (struct stat st{}; ::lstat(installPath.c_str(), &st) == 0) {
    return failWith(fmt::format(
        "cannot install to {}: a symbolic link to a missing file is there; remove it and run "
        "again\n",
        installPath));
  }
  fmt::print(out, "Downloading tun2socks {} for {}/{}...\n  URL: {}\n", settings.version,
             settings.os, settings.arch, target.url);
  std::fflush(out);

  // The archive stays in memory: the bytes that were hashed are the bytes that are extracted.
  const DownloadResult d =
      downloadToMemory(target.url, settings.maxArchiveBytes, settings.downloadTimeout);
  // Each non-OK outcome gets its own message: kHttpStatus reports the numeric status, the others
  // the error text.
  switch (d.outcome) {
    case DownloadResult::Outcome::kOk:
      break;
    case DownloadResult::Outcome::kTransport:
      return failWith(fmt::format("download failed: {}\n", d.error));
    case DownloadResult::Outcome::kHttpStatus:
      return failWith(fmt::format("download failed: HTTP {}\n", d.status));
    case DownloadResult::Outcome::kCopy:
      return failWith(fmt::format("download error: {}\n", d.error));
  }
  fmt::print(out, "  Downloaded {} bytes\n", d.body.size());
  std::fflush(out);

  const std::string actual = sha256Hex(d.body);
  // The built-in digest is lower-cased before the comparison, so an upper-case hex digest still
  // matches.
  if (actual != lower(expected->second)) {
    return failWith(fmt::format("checksum mismatch for {}: expected {}, got {}\n", name,
                                lower(expected->second), actual));
  }
  // d.body stays alive to the end of this function, which covers the archive handle that reads it
  // in place.
  auto archive = openZipData(d.body);
  if (!archive) return failWith(fmt::format("extract error: {}\n", archive.error()));
  // 0755 makes the program executable from the moment it appears at installPath.
  if (auto s = extractEntry(archive->get(), target.binName, installPath, 0755); !s) {
    return failWith(fmt::format("extract error: {}\n", s.error()));
  }
  fmt::print(out, "Installed tun2socks to {}\nYou can now use: vestral connect --tun\n",
             installPath);
  std::fflush(out);
  return 0;
}

}  // namespace vestral::cli::macos
