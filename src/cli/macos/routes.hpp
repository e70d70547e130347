// The routing table while the tunnel runs: the gateway from before, the bypass and half-default
// routes, and their removal. Every change goes through the `route` tool.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vestral::cli::macos {

// The tunnel device's point-to-point addresses; the peer is the next hop of the half-default
// routes.
inline constexpr std::string_view kTunLocalAddr = "10.0.85.1";
inline constexpr std::string_view kTunPeerAddr = "10.0.85.2";
// The public DNS servers the tunnel uses; they are reached through the tunnel.
inline constexpr std::string_view kDnsPrimary = "1.1.1.1";
inline constexpr std::string_view kDnsSecondary = "8.8.8.8";

// Runs a tool with the client's own standard output and error, after the Info line
// "exec: <name> <args joined by blanks>".
Status runCmd(std::string_view name, const std::vector<std::string>& args);

struct DefaultGateway {
  std::string gateway;
  std::string dev;  // may be empty
};

// From `route -n get default`, else from the first usable IPv4 default line of `netstat -rn`.
Result<DefaultGateway> getDefaultGateway();

// Host routes via origGW for the server and the split-tunnel entries, then the two half-default
// routes via the tunnel peer. Each route is journalled before it is added. A failure of the server
// route or of a half-default route returns at once and leaves earlier routes in place (the caller
// rolls back).
Status setupRoutes(std::string_view serverIP, std::string_view origGW, std::string_view origGWDev,
                   std::string_view tunDev, const std::vector<std::string>& splitCIDRs);

// Deletes the routes this run added (and only those), as journalled; failures are ignored.
void restoreRoutes();
// route delete <spec>: the arguments the route was added with.
void deleteRoute(const std::vector<std::string>& spec);

// IPv6 while the tunnel runs: both halves of the address space into the device, or, when that
// fails, dropped; nothing to do on a machine without an IPv6 default route.
enum class Ipv6Routing { kNone, kTunnel, kBlocked, kLeaking };
inline constexpr std::string_view kIPv6Halves[] = {"::/1", "8000::/1"};
bool machineHasIPv6();
Ipv6Routing routeIPv6(std::string_view tunDev);

// Text classification shared with the tunnel code.
bool isIPAddress(std::string_view text);
bool isCIDR(std::string_view text);

}  // namespace vestral::cli::macos
