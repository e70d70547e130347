#include "cli/macos/download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "core/sys_error.hpp"

namespace vestral::cli::macos {
namespace {

struct Transfer {
  CURL* curl = nullptr;
  std::string path;
  int fd = -1;
  bool createFailed = false;
  bool writeFailed = false;
  bool wrongStatus = false;
  long status = 0;
  int savedErrno = 0;
  std::uint64_t bytes = 0;
};

bool openOutput(Transfer& t) {
  if (t.fd >= 0) return true;
  t.fd = ::open(t.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (t.fd < 0) {
    t.savedErrno = errno;
    t.createFailed = true;
    return false;
  }
  return true;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.status);
  if (t.status != 200) {
    t.wrongStatus = true;
    return 0;
  }
  if (!openOutput(t)) return 0;
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(t.fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      t.savedErrno = errno;
      t.writeFailed = true;
      return 0;
    }
    done += static_cast<std::size_t>(w);
  }
  t.bytes += n;
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

DownloadResult downloadToFile(std::string_view url, std::string_view path) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  DownloadResult result;
  std::unique_ptr<CURL, CurlDeleter> curl(initialised ? curl_easy_init() : nullptr);
  if (!curl) {
    result.outcome = DownloadResult::Outcome::kTransport;
    result.error = Error("curl: cannot initialise");
    return result;
  }
  Transfer t;
  t.curl = curl.get();
  t.path = std::string(path);
  const std::string u(url);
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(t.curl, CURLOPT_URL, u.c_str());
  curl_easy_setopt(t.curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(t.curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(t.curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(t.curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(t.curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(t.curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(t.curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(t.curl, CURLOPT_WRITEDATA, &t);
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0') {
    curl_easy_setopt(t.curl, CURLOPT_CAINFO, ca);
  }
  const CURLcode rc = curl_easy_perform(t.curl);
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.status);
  result.status = t.status;

  if (t.status != 0 && t.status != 200) {
    result.outcome = DownloadResult::Outcome::kHttpStatus;
  } else if (t.createFailed) {
    result.outcome = DownloadResult::Outcome::kCreate;
    result.error = pathError("open", path, t.savedErrno);
  } else if (t.writeFailed) {
    result.outcome = DownloadResult::Outcome::kCopy;
    result.error = pathError("write", path, t.savedErrno);
  } else if (rc != CURLE_OK) {
    const std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    result.outcome =
        t.status == 200 ? DownloadResult::Outcome::kCopy : DownloadResult::Outcome::kTransport;
    result.error = Error(text);
  } else if (!openOutput(t)) {  // an empty 200 body still makes the file
    result.outcome = DownloadResult::Outcome::kCreate;
    result.error = pathError("open", path, t.savedErrno);
  }
  if (t.fd >= 0 && ::close(t.fd) != 0 && result.outcome == DownloadResult::Outcome::kOk) {
    result.outcome = DownloadResult::Outcome::kCopy;
    result.error = pathError("close", path, errno);
  }
  result.bytes = t.bytes;
  return result;
}

}  // namespace vestral::cli::macos
