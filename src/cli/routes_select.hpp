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
// The route's configuration is confined (confineRouteConfig) with a warning per correction.
// Progress goes to standard output, the list of routes for an unknown `routeID` to standard
// error, names and IDs escaped; the error text is for the caller to print.
Result<RouteChoice> resolveRouteConfig(const config::ClientConfig& cfg, const std::string& routeID,
                                       std::istream& in);

// Stores `routeID` as lastRoute in the file at `configPath` (the one connect read; empty means
// defaultConfigPath()) when that file names a subscription; every failure is ignored.
void rememberRoute(const std::string& configPath, const std::string& routeID);

// The whole route-selection stage of connect: resolves, prints "<error>\n" to standard error and
// exits with status 1 on failure, remembers the route in `configPath`, and returns the
// configuration to run.
config::ClientConfig selectRoute(const config::ClientConfig& cfg, const std::string& routeID,
                                 const std::string& configPath);

}  // namespace vestral::cli
