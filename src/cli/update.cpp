#include "cli/update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "cli/build_settings.hpp"
#include "cli/cli.hpp"
#include "cli/manifest.hpp"
#include "platform/https/https_client.hpp"
#include "platform/system.hpp"

namespace vestral::cli {
namespace {

constexpr std::size_t kMaxManifestBytes = 64u << 10;
constexpr std::size_t kMaxDownloadBytes = 512u << 20;

std::optional<std::vector<unsigned char>> base64Decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t len = static_cast<std::size_t>(n);
  if (text.ends_with("==")) {
    len -= 2;
  } else if (text.ends_with("=")) {
    len -= 1;
  }
  out.resize(len);
  return out;
}

bool signatureValid(std::string_view publicKey, std::string_view signature, std::string_view data) {
  auto key = base64Decode(publicKey);
  auto sig = base64Decode(signature);
  if (!key || key->size() != 32 || !sig || sig->size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  return EVP_DigestVerify(ctx.get(), sig->data(), sig->size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

bool writeFile(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

UpdateSettings defaultUpdateSettings() {
  UpdateSettings s;
  s.currentVersion = std::string(buildVersion);
  s.manifestURL = fmt::format("https://{}/version.json", build::kUpdateHost);
  s.publicKey = std::string(build::kReleasePublicKey);
  s.executable = platform::executablePath().value_or("");
  return s;
}

void checkAndUpdate() {
  checkAndUpdate(defaultUpdateSettings());
}

void checkAndUpdate(const UpdateSettings& s) {
  // Without a release key nothing could ever be installed, so the endpoint is not even asked.
  if (s.currentVersion == "dev" || s.publicKey.empty()) return;
  https::Request manifestReq;
  manifestReq.url = s.manifestURL;
  manifestReq.timeout = s.manifestTimeout;
  manifestReq.maxBodyBytes = kMaxManifestBytes;
  manifestReq.cancel = s.cancel;
  auto manifest = https::get(manifestReq);
  if (!manifest || manifest->status != 200) return;
  auto info = decodeManifest(manifest->body);
  if (!info || info->Version == s.currentVersion) return;

  fmt::print("⬆️  Update available ({} → {}), downloading...\n", s.currentVersion,
             info->Version);
  std::fflush(stdout);
  if (info->URL.empty() || !info->URL.starts_with("https://")) return;
  https::Request downloadReq;
  downloadReq.url = info->URL;
  downloadReq.timeout = s.downloadTimeout;
  downloadReq.maxBodyBytes = kMaxDownloadBytes;
  downloadReq.cancel = s.cancel;
  auto download = https::get(downloadReq);
  if (!download || download->status != 200) return;
  // Only a build signed by the release key replaces the running program.
  if (s.publicKey.empty() || !signatureValid(s.publicKey, info->Signature, download->body)) return;

  std::error_code ec;
  const auto target = std::filesystem::canonical(s.executable, ec);
  if (ec) return;
  const std::string tmp = target.string() + ".new";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return;
  const bool written = writeFile(fd, download->body) && ::fchmod(fd, 0755) == 0 && ::fsync(fd) == 0;
  if (::close(fd) != 0 || !written) {
    ::unlink(tmp.c_str());
    return;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return;
  }
  fmt::print("✅ Updated to {} — please restart vestral to apply.\n", info->Version);
  std::fflush(stdout);
}

}  // namespace vestral::cli
