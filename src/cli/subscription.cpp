#include "cli/subscription.hpp"

#include "platform/https/https_client.hpp"

namespace vestral::cli {
namespace {

// Far above any real route list, low enough that a runaway answer cannot exhaust memory.
constexpr std::size_t kMaxSubscriptionBytes = 4u << 20;

}  // namespace

Result<std::vector<SubRoute>> fetchSubscription(const std::string& subURL,
                                                std::chrono::milliseconds timeout) {
  https::Request req;
  req.url = subURL;
  req.timeout = timeout;
  req.maxBodyBytes = kMaxSubscriptionBytes;
  auto resp = https::get(req);
  if (!resp) {
    // An oversized body is a failed read, not a failed exchange.
    if (resp.error().message().starts_with("response body larger")) {
      return unexpected(wrapf(std::move(resp.error()), "read subscription response"));
    }
    return unexpected(wrapf(std::move(resp.error()), "fetch subscription"));
  }
  if (resp->status != 200) return unexpected(errorf("subscription returned HTTP {}", resp->status));
  auto decoded = decodeSubResponse(resp->body);
  if (!decoded) return unexpected(wrapf(std::move(decoded.error()), "parse subscription response"));
  if (decoded->Routes.empty()) return unexpected(errorf("subscription returned no routes"));
  return std::move(decoded->Routes);
}

}  // namespace vestral::cli
