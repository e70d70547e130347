/*
 * Starts TUN mode on macOS and takes it down. startTUN resolves the server, finds the default
 * gateway and a free utun number, launches tun2socks, journals and adopts it, and waits for the
 * device. It then sets the device address, routes, IPv6 handling and DNS, and a failure after the
 * launch rolls back every journal entry that is not a proxy entry. tunSetupStage wraps this for
 * the connect command and starts the watcher; stopTUN and tunShutdownStep undo the same entries at
 * exit.
 */
#include "cli/macos/tun.hpp"

#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <thread>

#include "cli/cli.hpp"
#include "cli/macos/dns.hpp"
#include "cli/macos/routes.hpp"
#include "cli/macos/session.hpp"
#include "cli/macos/tun2socks.hpp"
#include "engine/logger.hpp"
#include "net/address.hpp"
#include "platform/system.hpp"

namespace vestral::cli::macos {
namespace {

bool deviceExists(std::string_view name) {
  // A failed interface listing counts as the device not existing.
  auto names = platform::interfaceNames();
  return names && std::find(names->begin(), names->end(), name) != names->end();
}

// The server's address for the bypass route. The tunnel and its routes are IPv4 only, so the first
// IPv4 answer is taken; the first answer of any family only when there is no IPv4 one.
Result<std::string> resolveServer(const std::string& host) {
  addrinfo hints{};
  // AF_UNSPEC asks for both families; SOCK_STREAM avoids one answer per socket type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    std::string text = ::gai_strerror(rc);
    if (!text.empty())
      text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return unexpected(errorf("lookup {}: {}", host, text));
  }
  std::string first;
  std::string firstV4;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    std::array<char, NI_MAXHOST> buf{};
    // Numeric form only; an answer that cannot be converted is skipped.
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, buf.data(), buf.size(), nullptr, 0,
                      NI_NUMERICHOST) != 0) {
      continue;
    }
    if (first.empty()) first = buf.data();
    if (a->ai_family == AF_INET) {
      firstV4 = buf.data();
      break;
    }
  }
  ::freeaddrinfo(list);
  if (!firstV4.empty()) return firstV4;
  if (!first.empty()) return first;
  return unexpected(errorf("lookup {}: no such host", host));
}

// The exit result as "%v" prints it: the error, or "<nil>" for status 0.
std::string exitText(const platform::ExitResult& r) {
  return describe(r);
}

}  // namespace

// Marks utunN as taken for N below 256 and returns the lowest free number: utun0, utun1 and utun3
// give utun2. Names like "utun" or "utunX" fail the digit parse and are ignored. A listing error,
// or all 256 taken, gives kFallbackTunDev.
std::string findFreeUTun() {
  auto names = platform::interfaceNames();
  if (!names) return std::string(kFallbackTunDev);
  std::array<bool, 256> taken{};
  for (const std::string& name : *names) {
    if (!name.starts_with("utun")) continue;
    const std::string_view digits = std::string_view(name).substr(4);
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size()) continue;
    if (n < taken.size()) taken[n] = true;
  }
  for (std::size_t n = 0; n < taken.size(); ++n) {
    if (!taken[n]) return fmt::format("utun{}", n);
  }
  return std::string(kFallbackTunDev);
}

Status configureTUNAddr(std::string_view tunDev) {
  return runCmd("ifconfig",
                {std::string(tunDev), std::string(kTunLocalAddr), std::string(kTunPeerAddr), "up"});
}

Result<tunProcess> startTUN(std::string_view socksAddr, std::string_view serverAddr,
                            const std::vector<std::string>& splitCIDRs) {
  const std::string binary = findTun2Socks();
  if (binary.empty()) return unexpected(Error("tun2socks binary not found"));

  const std::string tunDev = findFreeUTun();

  std::string host(serverAddr);
  std::string port;
  // Without a port the whole address is the host and the port stays empty.
  if (auto hp = net::splitHostPort(serverAddr)) {
    host = hp->host;
    port = hp->port;
  }
  auto serverIP = resolveServer(host);
  if (!serverIP) return unexpected(wrapf(serverIP.error(), "resolve server address {}", host));

  auto gw = getDefaultGateway();
  if (!gw) return unexpected(wrapf(gw.error(), "get default gateway"));
  logger.Info("original default gateway: {} (dev {})", gw->gateway, gw->dev);

  const std::string proxyURL = fmt::format("socks5://{}", socksAddr);
  logger.Info("starting tun2socks: {} -device tun://{} -proxy {}", binary, tunDev, proxyURL);
  platform::Command command{binary,
                            {"-device", "tun://" + tunDev, "-proxy", proxyURL, "-loglevel", "warn"},
                            platform::Output::kDiscard,
                            platform::Output::kInherit,
                            /*newProcessGroup=*/true,
                            /*endWithParent=*/true};
  auto child = platform::Child::start(command);
  if (!child) return unexpected(wrapf(child.error(), "start tun2socks"));
  // The child's watcher reaps it the moment it ends; tryWait/waitFor read that outcome. Its guard
  // stops it should we end without stopping it; the journal lets a later run do the same.
  const Tun2SocksEntry started{child->pid(), tunDev};
  // The change is a no-op: the entry only records the running child. If it cannot be recorded, the
  // child is killed so nothing is left that no journal knows about.
  if (auto s = journalled(started, [] { return Status{}; }); !s) {
    child->signal(SIGKILL);
    return unexpected(wrapf(s.error(), "start tun2socks"));
  }
  adoptTun2Socks(*child);
  // Undoes everything journalled since the child started, the child included.
  const auto rollBack = [] {
    (void)undoChanges([](const JournalEntry& e) { return !std::holds_alternative<ProxyEntry>(e); });
  };

  logger.Info("waiting for TUN device {}...", tunDev);
  bool up = false;
  // Polls up to kDeviceWaitPolls times, kDeviceWaitInterval apart; an early exit rolls back, the
  // child's entry included.
  for (int poll = 0; poll < kDeviceWaitPolls; ++poll) {
    if (auto exited = child->tryWait()) {
      rollBack();
      return unexpected(errorf("tun2socks exited early: {}", exitText(*exited)));
    }
    if (deviceExists(tunDev)) {
      up = true;
      break;
    }
    std::this_thread::sleep_for(kDeviceWaitInterval);
  }
  if (!up) {
    // Killed before rollBack because the child is still running when the device never appears.
    child->signal(SIGKILL);
    rollBack();
    return unexpected(errorf("TUN device {} did not come up", tunDev));
  }

  // Returns a result only if the child ends within kCrashCheck after the device appeared.
  if (auto exited = child->waitFor(kCrashCheck)) {
    rollBack();
    return unexpected(errorf("tun2socks crashed after TUN creation: {}", exitText(*exited)));
  }

  if (auto s = configureTUNAddr(tunDev); !s) {
    child->signal(SIGKILL);
    rollBack();
    return unexpected(wrapf(s.error(), "configure TUN address"));
  }

  // restoreRoutes runs first, then the child is killed and the journal is rolled back.
  if (auto s = setupRoutes(*serverIP, gw->gateway, gw->dev, tunDev, splitCIDRs); !s) {
    logger.Error("route setup failed, rolling back...");
    restoreRoutes();
    child->signal(SIGKILL);
    rollBack();
    return unexpected(wrapf(s.error(), "setup routes"));
  }

  // Neither result fails set-up; both are only stored in tp for the banner and for later use.
  const Ipv6Routing ipv6 = routeIPv6(tunDev);
  const DnsChange dns = configureTUNDNS(gw->gateway, gw->dev);

  // A last check that tun2socks survived the route and DNS changes.
  if (auto exited = child->tryWait()) {
    logger.Error("tun2socks died during setup, rolling back routes...");
    rollBack();
    return unexpected(errorf("tun2socks crashed: {}", exitText(*exited)));
  }

  tunProcess tp;
  // The watcher started by tunSetupStage reads this handle through tp->cmd.
  tp.cmd = std::move(*child);
  tp.tunDev = tunDev;
  tp.serverAddr = *serverIP;
  tp.originalGW = gw->gateway;
  tp.originalGWDev = gw->dev;
  tp.dnsChanged = dns.changed;
  tp.origResolvConf = dns.origResolv;
  tp.splitCIDRs = splitCIDRs;
  tp.ipv6 = ipv6;
  tp.pinnedServerAddress = port.empty() ? *serverIP : net::joinHostPort(*serverIP, port);
  return tp;
}

void stopTUN(const tunProcess* tp) {
  // A null pointer means TUN mode never started, so there is nothing to undo.
  if (tp == nullptr) return;
  // Marked before undoing, so stopping tun2socks is not reported by the watcher as a crash.
  beginShutdown();
  logger.Info("restoring routes...");
  // Routes (while the device still exists), the DNS entry, then tun2socks: the journal's order.
  (void)undoChanges([](const JournalEntry& e) { return !std::holds_alternative<ProxyEntry>(e); });
}

void tunPreChecks(bool tunWanted, bool proxyWanted) {
  if (tunWanted && proxyWanted) fail("--tun and --proxy are mutually exclusive\n");
  if (!tunWanted) return;
  // Checks the real user ID.
  if (platform::realUserId() != 0) {
    fail("TUN mode requires root privileges.\nRun with: sudo vestral connect --tun\n");
  }
  if (findTun2Socks().empty()) {
    fail(
        "TUN mode requires tun2socks binary.\nInstall it with: vestral install-tun\n  — or "
        "download from {}\n",
        builtInstallSettings().releasePage);
  }
}

std::optional<tunProcess> tunSetupStage(const config::ClientConfig& cfg, bool noFallback) {
  auto tp = startTUN(cfg.LocalAddr, cfg.Server, cfg.SplitTunnel);
  if (tp) {
    // Watching starts only after every set-up step has passed.
    watchTun2Socks(*tp->cmd, noFallback);
    return std::move(*tp);
  }
  std::fflush(stdout);
  fmt::print(stderr, "failed to start TUN mode: {}\n", tp.error());
  // Without fallback the run ends; otherwise it continues with the SOCKS5 proxy only.
  if (noFallback) fail("--no-fallback is set: exiting.\n");
  fmt::print(stderr,
             "\33[1;33m\u26a0\ufe0f  TUN mode failed — running as SOCKS5 proxy ONLY. "
             "Non-proxy-aware apps are NOT protected.\33[0m\n");
  return std::nullopt;
}

std::string_view ipv6BannerText(Ipv6Routing ipv6) {
  switch (ipv6) {
    case Ipv6Routing::kNone:
      return "none on this machine";
    case Ipv6Routing::kTunnel:
      return "through VPN";
    case Ipv6Routing::kBlocked:
      return "blocked while connected";
    case Ipv6Routing::kLeaking:
      return "NOT protected (could not be routed or blocked)";
  }
  // Reached only for a value outside the four cases.
  return "";
}

void printTunBanner(const tunProcess& tp, const std::vector<std::string>& splitTunnel) {
  // The watcher clears this when tun2socks ends after startTUN returned.
  if (!tunnelAlive()) {
    // tun2socks ended during set-up's last steps: the warning is out, nothing is tunnelled.
    fmt::print("\nConnected — SOCKS5 proxy only (TUN mode stopped)\n");
    std::fflush(stdout);
    return;
  }
  std::string text = "\nConnected ✓ — VPN mode (TUN)\n";
  text += fmt::format("  Device:  {}\n", tp.tunDev);
  text += fmt::format("  Address: {}\n", "10.0.85.1/24");
  text += "  Routes:  All traffic through VPN\n";
  text += fmt::format("  DNS:     {}, {} (through VPN)\n", kDnsPrimary, kDnsSecondary);
  text += fmt::format("  IPv6:    {}\n", ipv6BannerText(tp.ipv6));
  if (!splitTunnel.empty()) {
    std::string preview;
    // Shows at most three CIDRs: five give "a, b, c, ..." with the count 5.
    if (splitTunnel.size() <= 3) {
      preview = fmt::format("{}", fmt::join(splitTunnel, ", "));
    } else {
      preview =
          fmt::format("{}, ...", fmt::join(splitTunnel.begin(), splitTunnel.begin() + 3, ", "));
    }
    text += fmt::format("  Split:   {} CIDRs bypass VPN ({})\n", splitTunnel.size(), preview);
  }
  text += "\nPress Ctrl+C to disconnect\n";
  fmt::print("{}", text);
  std::fflush(stdout);
}

void tunLogLevelCheck(bool tunActive) {
  // Lowers logging to warnings only when TUN mode is active and standard error is a terminal.
  if (!tunActive || !platform::isTerminal(2)) return;
  logger.SetLevel(log::LevelWarn);
  engine::SetLogLevel(log::LevelWarn);
}

void tunShutdownStep(const tunProcess& tp) {
  logger.Info("restoring network routes...");
  // Undoes the routes, DNS entry and tun2socks, leaving proxy entries in place.
  stopTUN(&tp);
  logger.Info("TUN device stopped, routes restored");
}

}  // namespace vestral::cli::macos
