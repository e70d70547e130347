#include "cli/macos/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/sys_error.hpp"
#include "platform/https/https_client.hpp"

namespace vestral::cli::macos {
namespace {

// The output file exists only once a 200 answer has begun (or ended empty).
struct Output {
  std::string path;
  int fd = -1;
  long status = 0;  // of the answer whose body arrived
  bool createFailed = false;
  bool writeFailed = false;
  int savedErrno = 0;
  std::uint64_t bytes = 0;

  bool open() {
    if (fd >= 0) return true;
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      savedErrno = errno;
      createFailed = true;
      return false;
    }
    return true;
  }

  bool write(long answerStatus, std::string_view piece) {
    status = answerStatus;
    if (status != 200 || !open()) return false;
    while (!piece.empty()) {
      const ssize_t w = ::write(fd, piece.data(), piece.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        savedErrno = errno;
        writeFailed = true;
        return false;
      }
      piece.remove_prefix(static_cast<std::size_t>(w));
      bytes += static_cast<std::uint64_t>(w);
    }
    return true;
  }
};

}  // namespace

DownloadResult downloadToFile(std::string_view url, std::string_view path) {
  Output out;
  out.path = std::string(path);
  https::Request req;
  req.url = std::string(url);
  req.timeout = std::chrono::milliseconds(0);
  req.onBody = [&out](long status, std::string_view piece) { return out.write(status, piece); };
  auto resp = https::get(req);

  DownloadResult result;
  result.status = resp ? resp->status : out.status;
  if (result.status != 0 && result.status != 200) {
    result.outcome = DownloadResult::Outcome::kHttpStatus;
  } else if (out.createFailed) {
    result.outcome = DownloadResult::Outcome::kCreate;
    result.error = pathError("open", path, out.savedErrno);
  } else if (out.writeFailed) {
    result.outcome = DownloadResult::Outcome::kCopy;
    result.error = pathError("write", path, out.savedErrno);
  } else if (!resp) {
    // A 200 answer whose body broke off is a copy failure; anything earlier is no answer at all.
    result.outcome =
        out.status == 200 ? DownloadResult::Outcome::kCopy : DownloadResult::Outcome::kTransport;
    result.error = std::move(resp.error());
  } else if (!out.open()) {  // an empty 200 body still makes the file
    result.outcome = DownloadResult::Outcome::kCreate;
    result.error = pathError("open", path, out.savedErrno);
  }
  if (out.fd >= 0 && ::close(out.fd) != 0 && result.outcome == DownloadResult::Outcome::kOk) {
    result.outcome = DownloadResult::Outcome::kCopy;
    result.error = pathError("close", path, errno);
  }
  result.bytes = out.bytes;
  return result;
}

}  // namespace vestral::cli::macos
