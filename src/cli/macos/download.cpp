/*
 * Fetches one URL into memory under a byte cap and sorts the result into four outcomes. The body
 * callback records the status of the answer that delivered the body. It stops the transfer on a
 * non-200 status, or when the next piece would pass maxBytes. The final status comes from the
 * response when there is one, and otherwise from that callback.
 */
#include "cli/macos/download.hpp"

#include "platform/https/https_client.hpp"

namespace vestral::cli::macos {

DownloadResult downloadToMemory(std::string_view url, std::size_t maxBytes,
                                std::chrono::milliseconds timeout) {
  DownloadResult result;
  long bodyStatus = 0;  // of the answer whose body arrived
  bool tooLarge = false;
  https::Request req;
  req.url = std::string(url);
  req.timeout = timeout;
  req.onBody = [&](long status, std::string_view piece) {
    bodyStatus = status;
    if (status != 200) return false;
    // Compared against the room left, so the sum cannot overflow. With maxBytes 10 and 8 bytes
    // held, a 3-byte piece sets tooLarge.
    if (piece.size() > maxBytes - result.body.size()) {
      tooLarge = true;
      return false;
    }
    result.body.append(piece);
    return true;
  };
  auto resp = https::get(req);
  result.status = resp ? resp->status : bodyStatus;
  if (result.status != 0 && result.status != 200) {
    result.outcome = DownloadResult::Outcome::kHttpStatus;
  } else if (tooLarge) {
    result.outcome = DownloadResult::Outcome::kCopy;
    result.error = errorf("response body larger than {} bytes", maxBytes);
  } else if (!resp) {
    // A 200 answer whose body broke off is a copy failure; anything earlier is no answer at all.
    result.outcome =
        bodyStatus == 200 ? DownloadResult::Outcome::kCopy : DownloadResult::Outcome::kTransport;
    result.error = std::move(resp.error());
  }
  // Only a successful download keeps its body.
  if (result.outcome != DownloadResult::Outcome::kOk) result.body.clear();
  return result;
}

}  // namespace vestral::cli::macos
