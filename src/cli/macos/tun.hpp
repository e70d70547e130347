// Full-tunnel mode: tun2socks bridges a utun device to our SOCKS5 listener while the routing table
// and DNS point everything into it; all of it is undone in reverse order.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/macos/routes.hpp"
#include "config/config.hpp"
#include "core/error.hpp"
#include "platform/process.hpp"

namespace vestral::cli::macos {

inline constexpr std::string_view kFallbackTunDev = "utun9";
inline constexpr int kDeviceWaitPolls = 50;
inline constexpr std::chrono::milliseconds kDeviceWaitInterval{100};
inline constexpr std::chrono::milliseconds kCrashCheck{200};
inline constexpr std::chrono::milliseconds kStopGrace{5000};

// Made only by a successful startTUN; never changed afterwards.
struct tunProcess {
  std::optional<platform::Child> cmd;
  std::string tunDev;
  std::string serverAddr;  // the resolved server IP that got the bypass host route
  std::string originalGW;
  std::string originalGWDev;
  bool dnsChanged = false;
  std::string origResolvConf;
  std::vector<std::string> splitCIDRs;
  Ipv6Routing ipv6 = Ipv6Routing::kNone;
  // Where the engine must dial while the tunnel runs: serverAddr with the configured port (or
  // serverAddr alone when the server was configured without a port). Any other address the name
  // resolves to has no bypass route and would loop back through the tunnel.
  std::string pinnedServerAddress;
};

// The first free utunN (N in 0..255); utun9 when interfaces cannot be listed or all are taken.
std::string findFreeUTun();

// ifconfig <dev> 10.0.85.1 10.0.85.2 up
Status configureTUNAddr(std::string_view tunDev);

// Starts tun2socks, waits for its device, sets addresses, routes (IPv6 included) and DNS, each
// journalled first; on failure undoes what it changed.
Result<tunProcess> startTUN(std::string_view socksAddr, std::string_view serverAddr,
                            const std::vector<std::string>& splitCIDRs);

// Undoes the journalled routes, then DNS, then stops the child (SIGTERM, SIGKILL after the grace
// period). Null does nothing.
void stopTUN(const tunProcess* tp);

// The connect command's TUN stages.
// Pre-checks, right after argument parsing: exits with status 1 on a refused combination, a
// non-root user or a missing tun2socks.
void tunPreChecks(bool tunWanted, bool proxyWanted);
// Set-up: the record when TUN mode is active; otherwise prints the failure and either exits
// (noFallback) or prints the fallback warning and returns nothing.
std::optional<tunProcess> tunSetupStage(const config::ClientConfig& cfg, bool noFallback);
void printTunBanner(const tunProcess& tp, const std::vector<std::string>& splitTunnel);
// With TUN mode active and standard error a terminal, both loggers drop to Warn.
void tunLogLevelCheck(bool tunActive);
void tunShutdownStep(const tunProcess& tp);

}  // namespace vestral::cli::macos
