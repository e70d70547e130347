/*
 * Writes files without following or clobbering names that already exist. ExclusiveFile creates a
 * new file under a random suffix with O_EXCL and O_NOFOLLOW; finish syncs and closes it, and its
 * destructor closes the descriptor and unlinks the path it still holds. replaceFile resolves the
 * target's symbolic links and writes the data into such a file beside the target. It then copies
 * over the old owner and mode, renames the file over the target and syncs the directory.
 */
#include "cli/safe_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "core/sys_error.hpp"

namespace vestral::cli {
namespace {

constexpr int kMaxLinks = 40;
constexpr int kNameAttempts = 16;

std::string randomSuffix() {
  std::array<unsigned char, 6> raw{};
  // Six bytes become six characters, each byte modulo 36 picking a letter or digit; byte 40 gives
  // 'e'.
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    // Only the uniqueness matters here; O_EXCL keeps a guessed name harmless.
    for (auto& b : raw) b = static_cast<unsigned char>(std::rand());
  }
  constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (unsigned char b : raw) s += kAlphabet[b % kAlphabet.size()];
  return s;
}

}  // namespace

Result<ExclusiveFile> ExclusiveFile::create(std::string_view prefix, mode_t mode) {
  // A new suffix is tried only when the name already exists, for at most 16 tries. Any other
  // error, or a collision on the 16th try, is returned with the last path tried.
  for (int attempt = 0;; ++attempt) {
    std::string path = std::string(prefix) + randomSuffix();
    // With O_EXCL and O_NOFOLLOW, anything already at the name, a symbolic link included, makes
    // open fail instead of writing through it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return ExclusiveFile(fd, std::move(path));
    if (errno != EEXIST || attempt + 1 == kNameAttempts) {
      return unexpected(pathError("create", path, errno));
    }
  }
}

// The moved-from object is left with no descriptor and an empty path, so its destructor neither
// closes nor unlinks anything.
ExclusiveFile::ExclusiveFile(ExclusiveFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {
  other.path_.clear();
}

ExclusiveFile::~ExclusiveFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

// Loops until every byte is written, because write may accept less than asked; EINTR retries the
// same remaining data.
Status ExclusiveFile::write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(pathError("write", path_, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// fd_ is cleared before close, so the destructor never closes it a second time, even when close
// fails; the path is kept and is still unlinked.
Status ExclusiveFile::finish() {
  if (::fsync(fd_) != 0) return unexpected(pathError("sync", path_, errno));
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return unexpected(pathError("close", path_, errno));
  return {};
}

// Follows at most 40 links one hop at a time, resolving relative targets against the link's
// directory. The first path that is not a link, or cannot be lstat'd (for example because it does
// not exist yet), is returned, so a dangling link resolves to its missing target.
Result<std::string> resolveLinks(const std::string& path) {
  std::filesystem::path p = path;
  for (int hops = 0; hops < kMaxLinks; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p.string();
    std::array<char, 4096> buf{};
    const ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size() - 1);
    if (n < 0) return unexpected(pathError("readlink", p.string(), errno));
    const std::filesystem::path target(std::string(buf.data(), static_cast<std::size_t>(n)));
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return unexpected(pathError("resolve", path, ELOOP));
}

// Errors opening or syncing the directory are ignored. An empty dir, which is the parent of a bare
// file name such as config.json, means the current directory.
void syncDirectory(const std::string& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

Status replaceFile(const std::string& path, std::string_view data, mode_t newMode) {
  auto target = resolveLinks(path);
  if (!target) return unexpected(std::move(target.error()));
  struct stat old {};
  const bool exists = ::stat(target->c_str(), &old) == 0;
  // Only a regular file may be replaced; a directory or any other kind of file at the target is
  // refused with EISDIR.
  if (exists && !S_ISREG(old.st_mode)) return unexpected(pathError("write", *target, EISDIR));
  auto tmp = ExclusiveFile::create(*target + ".tmp-", 0600);
  if (!tmp) return unexpected(std::move(tmp.error()));
  if (auto s = tmp->write(data); !s) return s;
  // A run as root (sudo vestral connect --tun) must not take the user's file away from them.
  if (exists && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
      ::fchown(tmp->fd(), old.st_uid, old.st_gid) != 0) {
    return unexpected(pathError("chown", tmp->path(), errno));
  }
  // An existing file keeps all its permission bits (07777, including setuid, setgid and sticky); a
  // new file gets newMode.
  if (::fchmod(tmp->fd(), exists ? (old.st_mode & 07777) : newMode) != 0) {
    return unexpected(pathError("chmod", tmp->path(), errno));
  }
  if (auto s = tmp->finish(); !s) return s;
  // rename replaces the resolved target in one step, so readers see either the old or the new
  // content, and any chain of symbolic links still leads to it.
  if (::rename(tmp->path().c_str(), target->c_str()) != 0) {
    return unexpected(errorf("rename {} {}: {}", tmp->path(), *target, errnoText(errno)));
  }
  tmp->release();
  syncDirectory(std::filesystem::path(*target).parent_path().string());
  return {};
}

}  // namespace vestral::cli
