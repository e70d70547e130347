/*
 * Checks a manifest for a newer signed release and installs it over the running executable.
 * checkAndUpdate fetches and decodes the manifest and keeps only a newer version that has an entry
 * for this architecture. It verifies the Ed25519 signature over releaseStatement, then streams the
 * download through DownloadSink into an exclusive temporary file beside the executable, hashing it
 * on the way. Only when the byte count and SHA-256 match the signed statement is the file made
 * executable, synced and renamed over the target, after which the directory is synced.
 */
#include "cli/update.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <filesystem>
#include <memory>

#include "cli/build_settings.hpp"
#include "cli/cli.hpp"
#include "cli/safe_file.hpp"
#include "platform/https/https_client.hpp"
#include "platform/system.hpp"

namespace vestral::cli {
namespace {

// 64 KiB for the manifest body.
constexpr std::size_t kMaxManifestBytes = 64u << 10;
constexpr std::size_t kMaxVersionParts = 4;

using DigestCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Empty text, or a length that is not a multiple of 4, is rejected. EVP_DecodeBlock counts padding
// as output bytes, so "QQ==" decodes to 3 bytes and the two '=' are taken off to leave 1.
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

bool isSha256Hex(std::string_view s) {
  // Lower-case only, to match hexOf's output, because the hash comparison below is an exact string
  // compare.
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string hexOf(const unsigned char* data, std::size_t n) {
  std::string hex;
  hex.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) hex += fmt::format("{:02x}", data[i]);
  return hex;
}

// The download streamed into the temporary file and hashed on the way; a byte beyond the signed
// size ends the transfer.
struct DownloadSink {
  ExclusiveFile& file;
  EVP_MD_CTX* digest;
  // `limit` is the signed size; `bytes` counts what has been accepted so far and never exceeds it.
  std::uint64_t limit;
  std::uint64_t bytes = 0;
  bool failed = false;

  bool take(long status, std::string_view piece) {
    // `limit - bytes` cannot wrap because bytes stays at or below limit. With limit 10 and bytes
    // 8, a 3-byte piece is refused. Pieces of a non-200 answer are never written, and returning
    // false ends the transfer.
    if (status != 200 || piece.size() > limit - bytes || !file.write(piece) ||
        EVP_DigestUpdate(digest, piece.data(), piece.size()) != 1) {
      failed = true;
      return false;
    }
    bytes += piece.size();
    return true;
  }
};

// Any other architecture gives nullptr, and nothing is installed.
const ReleaseEntry* entryFor(const VersionInfo& info, std::string_view arch) {
  if (arch == "amd64") return &info.amd64;
  if (arch == "arm64") return &info.arm64;
  return nullptr;
}

}  // namespace

std::string releaseStatement(std::string_view version, std::string_view arch, std::uint64_t size,
                             std::string_view sha256Hex) {
  // This must match the signed text byte for byte, newlines included.
  return fmt::format("vestral release\nversion {}\narch {}\nsize {}\nsha256 {}\n", version, arch,
                     size, sha256Hex);
}

std::optional<std::vector<std::uint64_t>> parseReleaseVersion(std::string_view text) {
  // "v1.4.0" gives [1,4,0]. Inputs such as "1..2", "1.", "1.x", "-1" and a fifth part all give
  // nullopt.
  if (text.starts_with('v')) text.remove_prefix(1);
  std::vector<std::uint64_t> parts;
  for (;;) {
    const std::size_t dot = text.find('.');
    const std::string_view digits = text.substr(0, dot);
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The end check rejects trailing text inside a part such as "4rc1"; a number too large for 64
    // bits sets ec and fails as well.
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) {
      return std::nullopt;
    }
    parts.push_back(n);
    if (parts.size() > kMaxVersionParts) return std::nullopt;
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

bool isNewerVersion(std::string_view candidate, std::string_view running) {
  auto a = parseReleaseVersion(candidate);
  auto b = parseReleaseVersion(running);
  if (!a || !b) return false;
  // Padding to four parts makes "1.4" equal "1.4.0". The vectors then compare element by element,
  // so [1,5,0,0] > [1,4,9,0].
  a->resize(kMaxVersionParts, 0);
  b->resize(kMaxVersionParts, 0);
  return *a > *b;
}

bool signatureValid(std::string_view publicKey, std::string_view signature,
                    std::string_view message) {
  auto key = base64Decode(publicKey);
  auto sig = base64Decode(signature);
  // Raw Ed25519 public keys are 32 bytes and signatures are 64 bytes; any other decoded size is
  // rejected before OpenSSL sees it.
  if (!key || key->size() != 32 || !sig || sig->size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  DigestCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is given, because Ed25519 is verified in one shot with EVP_DigestVerify over the
  // whole message.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  return EVP_DigestVerify(ctx.get(), sig->data(), sig->size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

UpdateSettings defaultUpdateSettings() {
  UpdateSettings s;
  s.currentVersion = std::string(buildVersion);
  s.manifestURL = fmt::format("https://{}/version.json", build::kUpdateHost);
  s.publicKey = std::string(build::kReleasePublicKey);
  // An empty path makes the later canonical() call fail, so nothing is installed.
  s.executable = platform::executablePath().value_or("");
  s.arch = std::string(platform::archName());
  return s;
}

void checkAndUpdate() {
  checkAndUpdate(defaultUpdateSettings());
}

void checkAndUpdate(const UpdateSettings& s) {
  // A development build or a source revision cannot tell newer from older, and without a release
  // key nothing could ever be installed: the endpoint is not even asked.
  if (!parseReleaseVersion(s.currentVersion) || s.publicKey.empty()) return;
  https::Request manifestReq;
  manifestReq.url = s.manifestURL;
  manifestReq.timeout = s.manifestTimeout;
  manifestReq.maxBodyBytes = kMaxManifestBytes;
  manifestReq.cancel = s.cancel;
  auto manifest = https::get(manifestReq);
  // From here on, every failure returns silently.
  if (!manifest || manifest->status != 200) return;
  auto info = decodeManifest(manifest->body);
  // Only newer versions: no endpoint can roll the program back, or make it download again and
  // again with alternating version texts.
  if (!info || !isNewerVersion(info->Version, s.currentVersion)) return;
  const ReleaseEntry* entry = entryFor(*info, s.arch);
  // A negative size is rejected before the cast to unsigned.
  if (entry == nullptr || entry->size < 0 || !isSha256Hex(entry->sha256)) return;
  const auto size = static_cast<std::uint64_t>(entry->size);
  // The statement is rebuilt from the manifest's own fields, so a change to the version, arch,
  // size or hash breaks the signature.
  if (!signatureValid(s.publicKey, entry->signature,
                      releaseStatement(info->Version, s.arch, size, entry->sha256))) {
    return;
  }

  // The version passed parseReleaseVersion: digits and dots only, safe to print.
  fmt::print("⬆️  Update available ({} → {}), downloading...\n", s.currentVersion,
             info->Version);
  std::fflush(stdout);
  if (size > s.maxDownloadBytes || !entry->url.starts_with("https://")) return;
  std::error_code ec;
  // canonical resolves links, so the temporary file is created in the real executable's directory
  // and the rename replaces the real file, not a link to it.
  const auto target = std::filesystem::canonical(s.executable, ec);
  if (ec) return;
  // A fresh name, created exclusively: nothing planted beside the program is followed or reused.
  auto tmp = ExclusiveFile::create(target.string() + ".new-", 0700);
  if (!tmp) return;
  DigestCtx digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) return;
  DownloadSink sink{*tmp, digest.get(), size};
  https::Request downloadReq;
  downloadReq.url = entry->url;
  downloadReq.timeout = s.downloadTimeout;
  downloadReq.cancel = s.cancel;
  downloadReq.onBody = [&sink](long status, std::string_view piece) {
    return sink.take(status, piece);
  };
  auto download = https::get(downloadReq);
  // sink.failed catches a refused piece, and the byte comparison catches a short download.
  if (!download || download->status != 200 || sink.failed || sink.bytes != size) return;
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned mdLen = 0;
  if (EVP_DigestFinal_ex(digest.get(), md.data(), &mdLen) != 1) return;
  // Exact compare with the signed lower-case hex.
  if (hexOf(md.data(), mdLen) != entry->sha256) return;
  // finish syncs and closes the file, so its contents are on disk before the rename makes it the
  // executable.
  if (::fchmod(tmp->fd(), 0755) != 0 || !tmp->finish()) return;
  if (::rename(tmp->path().c_str(), target.c_str()) != 0) return;
  // After the rename the temporary name is gone, and release keeps the destructor from unlinking
  // that name.
  tmp->release();
  syncDirectory(target.parent_path().string());
  fmt::print("✅ Updated to {} — please restart vestral to apply.\n", info->Version);
  std::fflush(stdout);
}

}  // namespace vestral::cli
