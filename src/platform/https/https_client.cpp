/*
 * Performs one blocking HTTPS GET with libcurl. get creates a fresh easy handle per call, sets the
 * protocol, redirect, time and verification options, and routes the body through writeBody, either
 * to the caller's callback or into a size-capped string held by a Sink. An optional cancel flag is
 * polled through the progress callback. After the transfer it reads the status and the time to the
 * first byte from the handle.
 */
#include "platform/https/https_client.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace vestral::https {
namespace {

// curl_global_init must run once before any handle is made; call_once also makes concurrent first
// callers wait until it has finished.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// Passed to writeBody as its user pointer; overflow tells a hit on the size cap apart from any
// other write failure.
struct Sink {
  std::string* body;
  std::size_t limit;
  const std::function<bool(long, std::string_view)>* onBody;
  CURL* curl;
  bool overflow = false;
};

// curl calls this for each chunk of size * count bytes, and any return other than n aborts the
// transfer. In streaming mode the status is read on every chunk, so after redirects it is that of
// the answer whose body is arriving.
std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (*sink->onBody) {
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    return (*sink->onBody)(status, std::string_view(data, n)) ? n : CURL_WRITEFUNC_ERROR;
  }
  // For example, with an 8 MiB limit, 100 bytes short of it held and a 200-byte chunk arriving,
  // the chunk is refused.
  if (sink->body->size() + n > sink->limit) {
    sink->overflow = true;
    return CURL_WRITEFUNC_ERROR;
  }
  sink->body->append(data, n);
  return n;
}

// A nonzero return makes curl abort; it calls this periodically while progress reporting is on.
int checkCancelled(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(cancel)->load() ? 1 : 0;
}

// Prefers the detailed text curl left in the error buffer over the generic text for the code;
// timeouts become timeout errors.
Error curlError(CURLcode rc, const char* detail) {
  std::string text = detail != nullptr && *detail != '\0' ? detail : curl_easy_strerror(rc);
  if (rc == CURLE_OPERATION_TIMEDOUT) return Error::timeout(std::move(text));
  return Error(std::move(text));
}

}  // namespace

Result<Response> get(const Request& request) {
  globalInit();
  Easy easy(curl_easy_init());
  if (!easy) return unexpected(errorf("cannot create an HTTP client"));
  CURL* c = easy.get();
  Response response;
  Sink sink{&response.body, request.maxBodyBytes, &request.onBody, c};
  // curl writes into this buffer during perform, so it must stay alive until then.
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  // Keeps curl from using signals for its timeouts, which matters when called from threads other
  // than the main one.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.onBody) {
    // Lets curl refuse early when the announced size is over the cap; writeBody still enforces the
    // cap on bodies of unannounced size.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBodyBytes));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr && *bundle != '\0') {
    curl_easy_setopt(c, CURLOPT_CAINFO, bundle);
  }
  if (request.cancel != nullptr) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, checkCancelled);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(request.cancel));
  }
  std::string proxy;
  if (!request.socks5Proxy.empty()) {
    proxy = "socks5h://" + request.socks5Proxy;
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    // An empty list overrides no_proxy/NO_PROXY: every request must take the given proxy.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  }
  const CURLcode rc = curl_easy_perform(c);
  // Checked before rc, because a cap hit in writeBody surfaces as a generic write error.
  if (sink.overflow || rc == CURLE_FILESIZE_EXCEEDED) {
    return unexpected(errorf("response body larger than {} bytes", request.maxBodyBytes));
  }
  if (rc != CURLE_OK) return unexpected(curlError(rc, errbuf));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  curl_off_t firstByte = 0;
  curl_easy_getinfo(c, CURLINFO_STARTTRANSFER_TIME_T, &firstByte);
  // curl reports this time in microseconds, measured from the start of the transfer.
  response.headerLatency = std::chrono::microseconds(firstByte);
  return response;
}

}  // namespace vestral::https
