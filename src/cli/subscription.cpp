/*
 * Fetches a panel's route list over HTTPS and limits what a route's configuration may set.
 * fetchSubscription caps the body size, gives each kind of failure its own message prefix, and
 * hands the body to decodeSubResponse. confineRouteConfig is applied to a route's configuration on
 * its own, and relies on isLoopbackHost to decide whether the localAddr may stay.
 */
#include "cli/subscription.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "core/quote.hpp"
#include "net/address.hpp"
#include "platform/https/https_client.hpp"

namespace vestral::cli {
namespace {

// Far above any real route list, low enough that a runaway answer cannot exhaust memory.
constexpr std::size_t kMaxSubscriptionBytes = 4u << 20;

}  // namespace

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  const std::string h(host);
  unsigned char v4[4];
  if (::inet_pton(AF_INET, h.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (::inet_pton(AF_INET6, h.c_str(), v6) != 1) return false;
  static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(v6, kLoopback, 16) == 0 ||
         (std::memcmp(v6, kMapped, 12) == 0 && v6[12] == 127);
}

std::vector<std::string> confineRouteConfig(config::ClientConfig& cfg) {
  std::vector<std::string> notes;
  if (!cfg.LocalAddr.empty()) {
    const auto hp = net::splitHostPort(cfg.LocalAddr);
    // A localAddr that does not split into host and port is cleared as well.
    if (!hp || !isLoopbackHost(hp->host)) {
      // Anything else would offer an unauthenticated proxy to the network.
      notes.push_back(fmt::format("localAddr {} is not a loopback address; using the local one",
                                  escapeControls(cfg.LocalAddr)));
      cfg.LocalAddr.clear();
    }
  }
  if (cfg.TLS && cfg.TLS->Insecure) {
    notes.push_back(
        "only the user's own file can turn off certificate verification; keeping it on");
    cfg.TLS->Insecure = false;
  }
  auto cap = [&](std::int64_t& value, std::string_view key) {
    // Values at or below the cap, negative ones included, are left alone. For example, streams 100
    // becomes 64 and adds the note "streams 100 lowered to 64".
    if (value <= kMaxRoutePoolSize) return;
    notes.push_back(fmt::format("{} {} lowered to {}", key, value, kMaxRoutePoolSize));
    value = kMaxRoutePoolSize;
  };
  cap(cfg.H2PoolSize, "h2PoolSize");
  cap(cfg.Streams, "streams");
  return notes;
}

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
  // An empty list, whether the key is missing, null or [], is an error here even though the
  // decoder accepts it.
  if (decoded->routes.empty()) return unexpected(errorf("subscription returned no routes"));
  return std::move(decoded->routes);
}

}  // namespace vestral::cli
