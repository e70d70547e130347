// Route selection of the connect command: which configuration the tunnel runs with when the
// configuration names a subscription, and remembering the chosen route for the next start.
#pragma once

#include <istream>
#include <string>

#include "config/config.hpp"
#include "core/error.hpp"

namespace vestral::cli {

struct RouteChoice {
  config::ClientConfig config;
  std::string routeID;  // empty when no subscription is configured
};

// Without a subscription `cfg` comes back unchanged and nothing is fetched. Otherwise the route
// named by `routeID`, else the remembered lastRoute, else one picked at a prompt read from `in`.
// Progress goes to standard output, the list of routes for an unknown `routeID` to standard
// error; the error text is for the caller to print.
Result<RouteChoice> resolveRouteConfig(const config::ClientConfig& cfg, const std::string& routeID,
                                       std::istream& in);

// Stores `routeID` as lastRoute in the file at defaultConfigPath() when that file names a
// subscription; every failure is ignored.
void rememberRoute(const std::string& routeID);

// The whole route-selection stage of connect: resolves, prints "<error>\n" to standard error and
// exits with status 1 on failure, remembers the route, and returns the configuration to run.
config::ClientConfig selectRoute(const config::ClientConfig& cfg, const std::string& routeID);

}  // namespace vestral::cli
