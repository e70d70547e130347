#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include "auth/uuid.hpp"
#include "cli/build_settings.hpp"
#include "cli/cli.hpp"
#include "cli/commands.hpp"
#include "cli/connect_status.hpp"
#include "cli/macos/system_proxy.hpp"
#include "cli/macos/tun.hpp"
#include "cli/routes_select.hpp"
#include "cli/update.hpp"
#include "config/config.hpp"
#include "net/loop.hpp"
#include "net/tcp_conn.hpp"
#include "platform/system.hpp"
#include "engine/listen.hpp"
#include "engine/engine.hpp"

namespace vestral::cli {

namespace {

constexpr const char* kConnectUsage =
    "usage: vestral connect [-c config.json] [--proxy] [--tun] [--no-fallback] [--route <id>]\n";
constexpr std::chrono::seconds kStatusPeriod{1};

struct ConnectOptions {
  std::string configPath;
  std::string routeID;
  bool tun = false;
  bool proxy = false;
  bool noFallback = false;
};

// What set-up left in place for the shutdown task to undo; a mode is present only when its
// set-up succeeded.
struct ModeState {
  std::optional<std::vector<std::string>> proxy;  // the services the system proxy was set on
  std::optional<macos::tunProcess> tun;
};

// The status task's timer, shared with the shutdown task so that no redraw follows the line end
// that shutdown prints. Both are touched only on the loop.
struct StatusTicker {
  explicit StatusTicker(asio::io_context& ctx) : timer(ctx) {}
  asio::steady_timer timer;
  bool stopped = false;
};

ConnectOptions parseConnectArgs(std::span<const std::string> args) {
  ConnectOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-c") {
      if (i + 1 >= args.size()) fail("{}", kConnectUsage);
      o.configPath = args[++i];
    } else if (a == "--route") {
      if (i + 1 >= args.size()) fail("usage: vestral connect --route <route-id>\n");
      o.routeID = args[++i];
    } else if (a == "--tun") {
      o.tun = true;
    } else if (a == "--proxy") {
      o.proxy = true;
    } else if (a == "--no-fallback") {
      o.noFallback = true;
    } else {
      fail("unknown flag: {}\n{}", a, kConnectUsage);
    }
  }
  return o;
}

config::ClientConfig loadConfigStage(const std::string& configPath) {
  const std::string path = configPath.empty() ? defaultConfigPath() : configPath;
  auto loaded = config::LoadClientConfig(path);
  if (loaded) return std::move(*loaded);
  if (path == defaultConfigPath() && configFileMissing(path)) {
    fail(
        "No config found. Quick setup:\n  vestral setup sub://{}/YOUR-UUID\n"
        "Or create a config file and pass it with -c config.json\n",
        build::kExamplePanelHost);
  }
  fail("failed to load config: {}\n", loaded.error());
}

// Set-up never waits for it, and the process may end while it runs (exitProcess does not
// tear down what the thread uses).
void startUpdateCheck() {
  std::thread([] { checkAndUpdate(); }).detach();
}

auth::UUID parseIdentity(const config::ClientConfig& cfg) {
  auto uuid = auth::ParseUUID(cfg.UUID);
  if (!uuid) fail("invalid uuid in config: {}\n", uuid.error());
  return *uuid;
}

void logStartup(const config::ClientConfig& cfg, const engine::Profile& profile) {
  logger.Info("Vestral v2 client starting");
  logger.Info("server: {} (SNI: {})", cfg.Server, cfg.ServerName);
  logger.Info("TLS fingerprint: {}, transport: {}", profile,
              cfg.Transport.empty() ? "raw" : cfg.Transport);
  logger.Info("SOCKS5 listener: {}", cfg.LocalAddr);
}

std::shared_ptr<asio::ip::tcp::acceptor> listenStage(asio::io_context& ctx,
                                                     const std::string& localAddr) {
  auto ln = engine::listenTcp(ctx.get_executor(), localAddr);
  if (!ln) fail("listen {}: {}\n", localAddr, ln.error());
  return *ln;
}

// System proxy, then TUN mode. TUN mode pins the engine's server dials to the address that got the
// bypass route: any other address of the server name would be routed into the tunnel itself.
ModeState setUpModes(const ConnectOptions& opts, const config::ClientConfig& cfg) {
  ModeState modes;
  if (opts.proxy) modes.proxy = macos::systemProxySetupStage(cfg.LocalAddr);
  if (opts.tun) {
    modes.tun = macos::tunSetupStage(cfg, opts.noFallback);
    if (modes.tun) engine::PinServerAddress(modes.tun->pinnedServerAddress);
  }
  return modes;
}

void printBanner(const ModeState& modes, const config::ClientConfig& cfg) {
  if (modes.tun) {
    macos::printTunBanner(*modes.tun, cfg.SplitTunnel);
  } else if (modes.proxy) {
    macos::printSystemProxyBanner(*modes.proxy, cfg.LocalAddr);
  } else {
    fmt::print("Connected ✓ — SOCKS5 proxy on {}\n", cfg.LocalAddr);
    std::fflush(stdout);
  }
}

asio::awaitable<void> statusTask(std::shared_ptr<StatusTicker> ticker) {
  std::int64_t prevOut = 0;
  std::int64_t prevIn = 0;
  for (;;) {
    ticker->timer.expires_after(kStatusPeriod);
    co_await ticker->timer.async_wait(net::kAsTuple);
    if (ticker->stopped) co_return;
    const engine::StatusResponse s = engine::GetStatusDirect();
    if (!s.Connected) co_return;
    const std::string line = statusLine(s, prevOut, prevIn);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    prevOut = s.BytesOut;
    prevIn = s.BytesIn;
  }
}

void terminalChecks(asio::io_context& ctx, const ModeState& modes,
                    std::shared_ptr<StatusTicker> ticker) {
  macos::tunLogLevelCheck(modes.tun.has_value());
  if (platform::isTerminal(1)) asio::co_spawn(ctx, statusTask(std::move(ticker)), asio::detached);
}

// Undoing TUN mode waits for routes, DNS and tun2socks (up to its grace period), so it runs on a
// thread of its own while the loop keeps serving.
void restoreAndExit(asio::io_context& ctx, std::shared_ptr<const ModeState> modes,
                    std::shared_ptr<asio::ip::tcp::acceptor> ln) {
  if (modes->tun) macos::tunShutdownStep(*modes->tun);
  if (modes->proxy) macos::systemProxyShutdownStep(*modes->proxy);
  logger.Info("shutting down");
  net::runOn(ctx, [](std::shared_ptr<asio::ip::tcp::acceptor> ln) -> asio::awaitable<void> {
    asio::error_code ignored;
    ln->close(ignored);
    co_return;
  }(std::move(ln)));
  exitProcess(0);
}

// The signal set stays registered until exit, so further signals are absorbed while shutting down.
asio::awaitable<void> shutdownTask(asio::io_context& ctx, std::shared_ptr<asio::signal_set> signals,
                                   std::shared_ptr<const ModeState> modes,
                                   std::shared_ptr<StatusTicker> ticker,
                                   std::shared_ptr<asio::ip::tcp::acceptor> ln) {
  co_await signals->async_wait(net::kAsTuple);
  ticker->stopped = true;
  ticker->timer.cancel();
  fmt::print("\n");
  std::fflush(stdout);
  std::thread(restoreAndExit, std::ref(ctx), std::move(modes), std::move(ln)).detach();
}

asio::awaitable<void> acceptLoop(std::shared_ptr<asio::ip::tcp::acceptor> ln, engine::ConfigPtr cfg,
                                 auth::UUID uuid, engine::Profile profile) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await ln->async_accept(net::kAsTuple);
    if (ec) {
      if (!ln->is_open() || ec == asio::error::operation_aborted) co_return;
      logger.Error("accept: {}", net::systemMessage(ec));
      continue;
    }
    net::ConnPtr conn = std::make_shared<net::TcpConn>(std::move(socket));
    asio::co_spawn(ex, engine::HandleSOCKS5(conn, cfg, uuid, profile), asio::detached);
  }
}

}  // namespace

std::string statusLine(const engine::StatusResponse& now, std::int64_t prevBytesOut,
                       std::int64_t prevBytesIn) {
  constexpr double kMB = 1'000'000.0;
  return fmt::format(
      "\r\33[K  ↓ {:.2f} MB/s  ↑ {:.2f} MB/s  ↓total {:.1f} MB  ↑total {:.1f} MB  conns {}  up "
      "{}:{:02}:{:02}",
      static_cast<double>(now.BytesOut - prevBytesOut) / kMB,
      static_cast<double>(now.BytesIn - prevBytesIn) / kMB, static_cast<double>(now.BytesOut) / kMB,
      static_cast<double>(now.BytesIn) / kMB, now.ActiveConns, now.Uptime / 3600,
      (now.Uptime / 60) % 60, now.Uptime % 60);
}

void cmdConnect() {
  const ConnectOptions opts = parseConnectArgs(commandArgs());
  macos::tunPreChecks(opts.tun, opts.proxy);
  const config::ClientConfig loaded = loadConfigStage(opts.configPath);
  startUpdateCheck();
  const engine::ConfigPtr cfg = std::make_shared<const config::ClientConfig>(
      selectRoute(loaded, opts.routeID, opts.configPath));
  const auth::UUID uuid = parseIdentity(*cfg);
  const engine::Profile profile = engine::ResolveProfile(cfg->Fingerprint);
  logStartup(*cfg, profile);

  std::signal(SIGPIPE, SIG_IGN);
  asio::io_context ctx;
  auto ln = listenStage(ctx, cfg->LocalAddr);
  auto modes = std::make_shared<const ModeState>(setUpModes(opts, *cfg));
  // Signals are handled only once the listener and both modes are in place.
  auto signals = std::make_shared<asio::signal_set>(ctx, SIGINT, SIGTERM);
  auto ticker = std::make_shared<StatusTicker>(ctx);
  asio::co_spawn(ctx, shutdownTask(ctx, signals, modes, ticker, ln), asio::detached);
  printBanner(*modes, *cfg);
  logger.Info("ready — accepting SOCKS5 connections");
  terminalChecks(ctx, *modes, ticker);
  engine::InitStats(cfg);
  asio::co_spawn(ctx, acceptLoop(ln, cfg, uuid, profile), asio::detached);
  ctx.run();
  // Only a closed listener ends the loop; the update check may still be running.
  exitProcess(0);
}

}  // namespace vestral::cli
