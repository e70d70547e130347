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

// Three TCP connection attempts per route, every route at the same time; pingMs becomes the
// median rule's pick of the kept times, in whole milliseconds.
void measureRoutes(std::vector<RouteInfo>& infos, std::chrono::milliseconds attemptTimeout);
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
