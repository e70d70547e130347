// Replacing files that other people may have a hand in: a temporary file made exclusively beside
// the target (never through a link someone left there), filled, synced and renamed over it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vestral::cli {

// A file created with O_CREAT|O_EXCL|O_NOFOLLOW under a fresh random name "<prefix>XXXXXXXX";
// removed again when destroyed unless release() was called.
class ExclusiveFile {
 public:
  static Result<ExclusiveFile> create(std::string_view prefix, mode_t mode);
  ExclusiveFile(ExclusiveFile&& other) noexcept;
  ExclusiveFile& operator=(ExclusiveFile&&) = delete;
  ~ExclusiveFile();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  Status write(std::string_view data);
  // fsync and close; the file stays until it is renamed or the object is destroyed.
  Status finish();
  // The file has been moved into place: nothing is removed any more.
  void release() { path_.clear(); }

 private:
  ExclusiveFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Follows symbolic links from `path` to the name that finally holds the file (which need not
// exist yet); relative link targets are taken from the link's own directory.
Result<std::string> resolveLinks(const std::string& path);

// Writes `data` to `path` in one step: through symbolic links to their target, keeping the owner,
// group and mode of a file that is already there (`newMode` for a new one); the temporary file
// beside the target is synced before the rename and the directory after it, and never left
// behind.
Status replaceFile(const std::string& path, std::string_view data, mode_t newMode);

// Fsync of a directory, so that a rename in it survives a crash.
void syncDirectory(const std::string& dir);

}  // namespace vestral::cli
