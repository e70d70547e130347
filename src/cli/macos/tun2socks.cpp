#include "cli/macos/tun2socks.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "cli/macos/download.hpp"
#include "core/sys_error.hpp"
#include "platform/system.hpp"
#include "tun2socks_settings.hpp"

namespace vestral::cli::macos {
namespace {

bool isNonDirectory(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string archiveName(const InstallSettings& s) {
  return fmt::format("{}-{}-{}.zip", kTun2SocksName, s.os, s.arch);
}

bool hasReleaseArchive(std::string_view os, std::string_view arch) {
  return (os == "darwin" || os == "linux") && (arch == "amd64" || arch == "arm64");
}

Error zipError(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  Error e(zip_error_strerror(&ze));
  zip_error_fini(&ze);
  return e;
}

Result<std::string> sha256File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return unexpected(pathError("open", path, errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return unexpected(Error("sha256: cannot initialise"));
  }
  std::array<char, 64 * 1024> buf;
  while (in) {
    in.read(buf.data(), buf.size());
    if (in.gcount() > 0)
      EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return unexpected(pathError("read", path, EIO));
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md.data(), &len);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Removes the temporary archive however the command ends.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit() { ::unlink(path_.c_str()); }

 private:
  std::string path_;
};

}  // namespace

std::string findTun2Socks() {
  if (auto exe = platform::executablePath()) {
    const std::filesystem::path candidate =
        std::filesystem::path(*exe).parent_path() / std::string(kTun2SocksName);
    if (isNonDirectory(candidate)) return candidate.string();
  }
  if (auto onPath = platform::lookPath(kTun2SocksName)) return *onPath;
  return {};
}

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
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(za, zip_discard);

  const zip_int64_t count = zip_get_num_entries(za, 0);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    const std::string name = raw != nullptr ? raw : "";
    names.push_back(name);
    if (name.empty() || name.back() == '/') continue;
    const std::size_t slash = name.rfind('/');
    const std::string_view base = slash == std::string::npos
                                      ? std::string_view(name)
                                      : std::string_view(name).substr(slash + 1);
    if (base != binName && !base.starts_with(kTun2SocksName)) continue;

    zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (zf == nullptr) return unexpected(wrapf(Error(zip_strerror(za)), "open zip entry"));
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entry(zf, zip_fclose);
    const std::string dest(destPath);
    const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return unexpected(wrapf(pathError("open", dest, errno), "create output"));
    // A half-written program must not count as installed on the next run.
    auto abandon = [&](Error e) {
      ::close(fd);
      ::unlink(dest.c_str());
      return unexpected(wrapf(std::move(e), "extract"));
    };
    std::array<char, 64 * 1024> buf;
    for (;;) {
      const zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
      if (n < 0) return abandon(Error(zip_file_strerror(zf)));
      if (n == 0) break;
      std::size_t done = 0;
      while (done < static_cast<std::size_t>(n)) {
        const ssize_t w = ::write(fd, buf.data() + done, static_cast<std::size_t>(n) - done);
        if (w < 0) {
          if (errno == EINTR) continue;
          return abandon(pathError("write", dest, errno));
        }
        done += static_cast<std::size_t>(w);
      }
    }
    if (::close(fd) != 0) {
      const int err = errno;
      ::unlink(dest.c_str());
      return unexpected(wrapf(pathError("close", dest, err), "extract"));
    }
    return {};
  }
  return unexpected(
      errorf("tun2socks binary not found in zip (entries: [{}])", fmt::join(names, " ")));
}

int installTun2Socks(const InstallSettings& settings, const Result<std::string>& executable,
                     std::FILE* out, std::FILE* err) {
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
  if (isNonDirectory(installPath)) {
    fmt::print(out,
               "tun2socks already installed at {}\nTo reinstall, remove it first and run again.\n",
               installPath);
    std::fflush(out);
    return 0;
  }
  fmt::print(out, "Downloading tun2socks {} for {}/{}...\n  URL: {}\n", settings.version,
             settings.os, settings.arch, target.url);
  std::fflush(out);

  const std::string archivePath = installPath + ".zip";
  RemoveOnExit removeArchive(archivePath);

  const DownloadResult d = downloadToFile(target.url, archivePath);
  switch (d.outcome) {
    case DownloadResult::Outcome::kOk:
      break;
    case DownloadResult::Outcome::kTransport:
      return failWith(fmt::format("download failed: {}\n", d.error));
    case DownloadResult::Outcome::kHttpStatus:
      return failWith(fmt::format("download failed: HTTP {}\n", d.status));
    case DownloadResult::Outcome::kCreate:
      return failWith(fmt::format("create file: {}\n", d.error));
    case DownloadResult::Outcome::kCopy:
      return failWith(fmt::format("download error: {}\n", d.error));
  }
  fmt::print(out, "  Downloaded {} bytes\n", d.bytes);
  std::fflush(out);

  const std::string name = archiveName(settings);
  const auto expected = settings.digests.find(name);
  if (expected == settings.digests.end()) {
    return failWith(fmt::format(
        "no SHA-256 digest for {} is built into this program: refusing to install it\n", name));
  }
  auto actual = sha256File(archivePath);
  if (!actual) return failWith(fmt::format("checksum of {}: {}\n", name, actual.error()));
  if (*actual != lower(expected->second)) {
    return failWith(fmt::format("checksum mismatch for {}: expected {}, got {}\n", name,
                                lower(expected->second), *actual));
  }

  if (auto s = extractFromZip(archivePath, target.binName, installPath); !s) {
    return failWith(fmt::format("extract error: {}\n", s.error()));
  }
  if (::chmod(installPath.c_str(), 0755) != 0) {
    return failWith(fmt::format("chmod error: {}\n", pathError("chmod", installPath, errno)));
  }
  fmt::print(out, "Installed tun2socks to {}\nYou can now use: vestral connect --tun\n",
             installPath);
  std::fflush(out);
  return 0;
}

}  // namespace vestral::cli::macos
