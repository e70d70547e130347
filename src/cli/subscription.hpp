// A subscription: the list of routes a panel serves to one user, each with its own configuration.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/error.hpp"

namespace vestral::cli {

struct SubRoute {
  std::string ID;
  std::string Name;
  std::string ExitIP;
  std::optional<config::ClientConfig> Config;
};

struct SubResponse {
  std::vector<SubRoute> routes;
};

inline constexpr std::chrono::milliseconds kSubscriptionTimeout{10000};
// More HTTP/2 connections or lanes than any route needs; a panel's larger value is lowered to it.
inline constexpr std::int64_t kMaxRoutePoolSize = 64;

// Strict JSON; unknown members are ignored, wrong types are errors. Route configurations get
// none of the loader's defaults.
Result<SubResponse> decodeSubResponse(std::string_view text);

// What a panel may not decide for the user, applied to a route's configuration before it runs:
// a localAddr that is not on loopback is cleared (the caller fills in its own loopback address),
// tls.insecure is turned off, h2PoolSize and streams are capped at kMaxRoutePoolSize. Gives one
// text per correction, with outside text escaped, for the caller to warn with.
std::vector<std::string> confineRouteConfig(config::ClientConfig& cfg);

// 127.0.0.0/8, ::1 (also IPv4-mapped) or "localhost".
bool isLoopbackHost(std::string_view host);

// GET subURL (certificate verified, redirects followed, `timeout` for the whole exchange); a
// non-empty route list or "fetch subscription: ...", "subscription returned HTTP <n>",
// "read subscription response: ...", "parse subscription response: ...",
// "subscription returned no routes".
Result<std::vector<SubRoute>> fetchSubscription(
    const std::string& subURL, std::chrono::milliseconds timeout = kSubscriptionTimeout);

}  // namespace vestral::cli
