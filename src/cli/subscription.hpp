// A subscription: the list of routes a panel serves to one user, each with its own configuration.
#pragma once

#include <chrono>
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
  std::vector<SubRoute> Routes;
};

inline constexpr std::chrono::milliseconds kSubscriptionTimeout{10000};

// Strict JSON; unknown members are ignored, wrong types are errors. Route configurations get
// none of the loader's defaults.
Result<SubResponse> decodeSubResponse(std::string_view text);

// GET subURL (certificate verified, redirects followed, `timeout` for the whole exchange); a
// non-empty route list or "fetch subscription: ...", "subscription returned HTTP <n>",
// "read subscription response: ...", "parse subscription response: ...",
// "subscription returned no routes".
Result<std::vector<SubRoute>> fetchSubscription(
    const std::string& subURL, std::chrono::milliseconds timeout = kSubscriptionTimeout);

}  // namespace vestral::cli
