// The routes command: listing, latency measurement and the end-to-end check of each route.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "cli/subscription.hpp"
#include "core/error.hpp"

namespace vestral::cli {

struct RouteInfo {
  SubRoute route;
  std::string serverHost;  // exit host shown: exitIP, else the host of config.server
  double pingMs = -1;      // -1 until a measurement succeeds
};

bool isHoppedRoute(const SubRoute& r);
std::vector<RouteInfo> buildRouteInfos(const std::vector<SubRoute>& routes);

// Routes measured at the same time: enough to finish a long list quickly, few enough that a
// panel's list of any length costs a bounded number of sockets.
inline constexpr std::size_t kPingParallel = 32;

// Three plain TCP connection attempts per route, `parallel` routes at a time on one loop; pingMs
// becomes the median rule's pick of the kept times, in whole milliseconds.
void measureRoutes(std::vector<RouteInfo>& infos, std::chrono::milliseconds attemptTimeout,
                   std::size_t parallel = kPingParallel);
// Index `count / 2` of the ascending times: the middle of three, the larger of two.
double pickPing(std::vector<double> timesMs);
// Per route: the fastest direct and the fastest hopped route among the measured ones.
std::vector<bool> recommendedRoutes(const std::vector<RouteInfo>& infos);
// One line of the list, without its newline.
std::string routeLine(std::size_t number, const RouteInfo& info, bool withPing, bool recommended);

struct CheckResult {
  std::string exitIP;
  std::chrono::nanoseconds latency{0};
};

// One route through a temporary tunnel: StartVPN, GET echoURL via its SOCKS5 listener, StopVPN.
Result<CheckResult> checkRoute(const config::ClientConfig& cfg, const std::string& echoURL);
void cmdRoutesCheck(const std::vector<SubRoute>& routes, const std::string& echoURL);

}  // namespace vestral::cli
