/*
 * Reads the current default gateway and changes the routing table through the route tool. Each
 * added route is journalled before it is added, so undoing deletes only routes added here.
 * setupRoutes pins the server and split-tunnel destinations to the original gateway first, then
 * adds the two IPv4 half-default routes via the tunnel peer. routeIPv6 sends both IPv6 halves into
 * the device, or blackholes them when that fails. Removal goes through undoChanges filtered to
 * route entries.
 */
#include "cli/macos/routes.hpp"

#include <arpa/inet.h>

#include <charconv>

#include "cli/cli.hpp"
#include "cli/macos/session.hpp"
#include "cli/macos/text.hpp"
#include "cli/macos/tools.hpp"
#include "core/quote.hpp"
#include "platform/process.hpp"

namespace vestral::cli::macos {
namespace {

// Takes the value of "gateway:" only when it is an IP address, so a lookup that finds only an
// interface yields nothing.
std::optional<DefaultGateway> parseRouteGet(std::string_view output) {
  DefaultGateway gw;
  for (std::string_view line : splitLines(output)) {
    line = trimSpace(line);
    if (line.starts_with("gateway:")) {
      // 8 and 10 are the lengths of "gateway:" and "interface:".
      const std::string_view value = trimSpace(line.substr(8));
      if (isIPAddress(value)) gw.gateway = std::string(value);
    } else if (line.starts_with("interface:")) {
      gw.dev = std::string(trimSpace(line.substr(10)));
    }
  }
  if (gw.gateway.empty()) return std::nullopt;
  return gw;
}

std::optional<DefaultGateway> parseNetstat(std::string_view output) {
  for (std::string_view line : splitLines(output)) {
    const std::vector<std::string_view> f = fields(line);
    if (f.size() >= 4 && (f[0] == "default" || f[0] == "0.0.0.0") && isIPAddress(f[1])) {
      return DefaultGateway{std::string(f[1]), std::string(f[3])};
    }
  }
  return std::nullopt;
}

// Adds one route, recorded first so that only routes we added are ever deleted.
Status addRoute(std::vector<std::string> spec, bool intoTunnel) {
  const RouteEntry entry{std::move(spec), intoTunnel};
  // The lambda builds its command from the journalled entry's own spec, so the route that is run
  // is exactly the one recorded.
  return journalled(entry, [&] {
    std::vector<std::string> args = {"add"};
    args.insert(args.end(), entry.spec.begin(), entry.spec.end());
    return runCmd("route", args);
  });
}

Status addRoute(std::string_view kind, std::string_view dest, std::string_view via,
                bool intoTunnel = false) {
  return addRoute({std::string(kind), std::string(dest), std::string(via)}, intoTunnel);
}

}  // namespace

// Accepts IPv4 or IPv6 text as inet_pton parses it; the 16-byte buffer fits either form.
bool isIPAddress(std::string_view text) {
  const std::string s(text);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool isCIDR(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string ip(text.substr(0, slash));
  const std::string_view bits = text.substr(slash + 1);
  unsigned char buf[16];
  int maxBits = 0;
  if (inet_pton(AF_INET, ip.c_str(), buf) == 1) {
    maxBits = 32;
  } else if (inet_pton(AF_INET6, ip.c_str(), buf) == 1) {
    maxBits = 128;
  } else {
    return false;
  }
  int n = -1;
  const auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
  return ec == std::errc() && end == bits.data() + bits.size() && !bits.empty() &&
         bits.size() <= 3 && n >= 0 && n <= maxBits;
}

Status runCmd(std::string_view name, const std::vector<std::string>& args) {
  logger.Info("exec: {} {}", name, fmt::join(args, " "));
  platform::Command command{toolPath(name), args};
  platform::RunResult r = platform::run(command);
  if (r.error) return unexpected(*r.error);
  return {};
}

// Falls back to netstat when route fails or gives no usable gateway. The error names both tools
// only when both failed to run.
Result<DefaultGateway> getDefaultGateway() {
  platform::Command routeGet{toolPath("route"),
                             {"-n", "get", "default"},
                             platform::Output::kCapture,
                             platform::Output::kDiscard};
  const platform::RunResult first = platform::run(routeGet);
  if (!first.error) {
    if (auto gw = parseRouteGet(first.output)) return *gw;
  }
  platform::Command netstat{
      toolPath("netstat"), {"-rn"}, platform::Output::kCapture, platform::Output::kDiscard};
  const platform::RunResult second = platform::run(netstat);
  if (second.error) {
    if (first.error) {
      return unexpected(errorf("route get default failed ({}) and netstat -rn failed: {}",
                               *first.error, *second.error));
    }
    return unexpected(wrapf(*second.error, "netstat -rn failed"));
  }
  if (auto gw = parseNetstat(second.output)) return *gw;
  return unexpected(Error("no default gateway found"));
}

// The server and bypass routes go in before the half-default routes, so traffic to them keeps
// using origGW. A bad split-tunnel entry is logged and skipped without failing the setup.
Status setupRoutes(std::string_view serverIP, std::string_view origGW, std::string_view,
                   std::string_view, const std::vector<std::string>& splitCIDRs) {
  if (auto s = addRoute("-host", serverIP, origGW); !s) {
    return unexpected(wrapf(s.error(), "add server route"));
  }
  for (const std::string& entry : splitCIDRs) {
    if (isCIDR(entry)) {
      if (auto s = addRoute("-net", entry, origGW); !s) {
        logger.Error("add split tunnel route for {}: {}", entry, s.error());
      }
    } else if (isIPAddress(entry)) {
      if (auto s = addRoute("-host", entry, origGW); !s) {
        logger.Error("add split tunnel host route for {}: {}", entry, s.error());
      }
    } else {
      logger.Error("split tunnel: invalid CIDR/IP {}, skipping", quote(entry));
    }
  }
  // Together the two /1 halves cover all of IPv4, and being more specific than the default route
  // they win over it without replacing it.
  for (std::string_view half : {"0.0.0.0/1", "128.0.0.0/1"}) {
    if (auto s = addRoute("-net", half, kTunPeerAddr, /*intoTunnel=*/true); !s) {
      return unexpected(wrapf(s.error(), "add route {}", half));
    }
  }
  return {};
}

void restoreRoutes() {
  (void)undoChanges([](const JournalEntry& e) { return std::holds_alternative<RouteEntry>(e); });
}

void deleteRoute(const std::vector<std::string>& spec) {
  std::vector<std::string> args = {"delete"};
  args.insert(args.end(), spec.begin(), spec.end());
  (void)runCmd("route", args);
}

// Any gateway or interface line in the IPv6 default lookup counts as IPv6; a failed lookup counts
// as none.
bool machineHasIPv6() {
  platform::Command get{toolPath("route"),
                        {"-n", "get", "-inet6", "default"},
                        platform::Output::kCapture,
                        platform::Output::kDiscard};
  const platform::RunResult r = platform::run(get);
  if (r.error) return false;
  for (std::string_view line : splitLines(r.output)) {
    line = trimSpace(line);
    if (line.starts_with("gateway:") || line.starts_with("interface:")) return true;
  }
  return false;
}

// The first failing half stops the loop. Both halves are then added as blackhole routes, also
// journalled as intoTunnel, and kLeaking is returned only when a blackhole route fails too.
Ipv6Routing routeIPv6(std::string_view tunDev) {
  if (!machineHasIPv6()) return Ipv6Routing::kNone;
  bool intoTunnel = true;
  for (std::string_view half : kIPv6Halves) {
    if (auto s = addRoute({"-inet6", "-net", std::string(half), "-interface", std::string(tunDev)},
                          true);
        !s) {
      logger.Error("add IPv6 route {} into {}: {}", half, tunDev, s.error());
      intoTunnel = false;
      break;
    }
  }
  if (intoTunnel) return Ipv6Routing::kTunnel;
  // Whatever went in already stays; the rest of the IPv6 space is dropped instead of leaking.
  for (std::string_view half : kIPv6Halves) {
    if (auto s = addRoute({"-inet6", "-net", std::string(half), "::1", "-blackhole"}, true); !s) {
      logger.Error("block IPv6 route {}: {}", half, s.error());
      return Ipv6Routing::kLeaking;
    }
  }
  return Ipv6Routing::kBlocked;
}

}  // namespace vestral::cli::macos
