#include <atomic>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "cli/build_settings.hpp"
#include "cli/cli.hpp"
#include "cli/commands.hpp"
#include "cli/connect_status.hpp"
#include "cli/macos/session.hpp"
#include "cli/macos/system_proxy.hpp"
#include "cli/macos/tun.hpp"
#include "cli/routes_select.hpp"
#include "cli/server_check.hpp"
#include "cli/update.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "log/live_line.hpp"
#include "net/loop.hpp"
#include "platform/stop_signals.hpp"
#include "platform/system.hpp"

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
// that shutdown prints. Both run on the command's own loop, not on the engine's.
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

// The update check on a thread of its own; set-up never waits for it. Leaving the command cancels
// a check still under way and joins it, so that nothing uses libcurl or OpenSSL while the end of
// the program tears them down.
class BackgroundUpdateCheck {
 public:
  BackgroundUpdateCheck()
      : thread_([this] {
          UpdateSettings s = defaultUpdateSettings();
          s.cancel = &cancel_;
          checkAndUpdate(s);
        }) {}
  ~BackgroundUpdateCheck() {
    cancel_ = true;
    thread_.join();
  }
  BackgroundUpdateCheck(const BackgroundUpdateCheck&) = delete;
  BackgroundUpdateCheck& operator=(const BackgroundUpdateCheck&) = delete;

 private:
  std::atomic<bool> cancel_{false};
  std::thread thread_;
};

void logStartup(const engine::Settings& settings) {
  const config::ClientConfig& cfg = settings.config;
  logger.Info("Vestral v2 client starting");
  logger.Info("server: {} (SNI: {})", cfg.Server, cfg.ServerName);
  logger.Info("TLS fingerprint: {}, transport: {}", settings.profile, cfg.Transport);
  logger.Info("SOCKS5 listener: {}", cfg.LocalAddr);
}

// A set-up failure after the update check has started: printed like fail() prints, but the
// command returns, so that what it started is stopped and joined on the way out.
int failed(const std::string& message) {
  std::fflush(stdout);
  fmt::print(stderr, "{}", message);
  std::fflush(stderr);
  return 1;
}

// System proxy, then TUN mode. TUN mode pins the engine's server dials to the address that got the
// bypass route: any other address of the server name would be routed into the tunnel itself.
ModeState setUpModes(const ConnectOptions& opts, engine::Engine& engine) {
  ModeState modes;
  const config::ClientConfig& cfg = engine.config();
  if (opts.proxy) modes.proxy = macos::systemProxySetupStage(cfg.LocalAddr);
  if (opts.tun) {
    modes.tun = macos::tunSetupStage(cfg, opts.noFallback);
    if (modes.tun) engine.pinServerAddress(modes.tun->pinnedServerAddress);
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

asio::awaitable<void> statusTask(const engine::Engine& engine,
                                 std::shared_ptr<StatusTicker> ticker) {
  std::int64_t prevOut = 0;
  std::int64_t prevIn = 0;
  for (;;) {
    ticker->timer.expires_after(kStatusPeriod);
    co_await ticker->timer.async_wait(net::kAsTuple);
    if (ticker->stopped) co_return;
    const engine::StatusResponse s = engine.status();
    if (!s.Connected) co_return;
    log::liveLine().draw(statusLine(s, prevOut, prevIn));
    prevOut = s.BytesOut;
    prevIn = s.BytesIn;
  }
}

void terminalChecks(asio::io_context& ctx, const ModeState& modes, const engine::Engine& engine,
                    std::shared_ptr<StatusTicker> ticker) {
  macos::tunLogLevelCheck(modes.tun.has_value());
  if (platform::isTerminal(1)) {
    // Log lines and the status line on one terminal: each log line moves the status line below.
    if (log::sameTerminal(1, 2)) log::liveLine().shareTerminal(1, 2);
    asio::co_spawn(ctx, statusTask(engine, std::move(ticker)), asio::detached);
  }
}

// A stop signal handed over from the signal thread to the command's loop: `requested` is set and
// the timer, which never expires by itself, cancelled.
struct StopRequest {
  explicit StopRequest(asio::io_context& ctx) : timer(ctx, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool requested = false;
};

// Waits for a stop signal, then shuts down. The engine serves on its own loop meanwhile: undoing
// TUN mode waits for routes, DNS and tun2socks (up to its grace period), which may still send
// through the proxy.
asio::awaitable<void> shutdownTask(std::shared_ptr<StopRequest> stop, const ModeState& modes,
                                   std::shared_ptr<StatusTicker> ticker, engine::Engine& engine) {
  if (!stop->requested) co_await stop->timer.async_wait(net::kAsTuple);
  ticker->stopped = true;
  ticker->timer.cancel();
  std::fflush(stdout);
  log::liveLine().finish(1, "\n");
  if (modes.tun) macos::tunShutdownStep(*modes.tun);
  if (modes.proxy) macos::systemProxyShutdownStep(*modes.proxy);
  logger.Info("shutting down");
  // Connections still being relayed are cut here.
  engine.stop();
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

int cmdConnect() {
  // Before any thread starts, so that only the signal thread takes a stop signal. Until set-up is
  // done, one ends the process (undoing what set-up changed).
  platform::takeStopSignals();
  const ConnectOptions opts = parseConnectArgs(commandArgs());
  macos::tunPreChecks(opts.tun, opts.proxy);
  macos::beginSession(opts.tun || opts.proxy);
  const config::ClientConfig loaded = loadConfigStage(opts.configPath);
  const BackgroundUpdateCheck updateCheck;
  auto settings = engine::makeSettings(selectRoute(loaded, opts.routeID, opts.configPath));
  if (!settings) return failed(fmt::format("invalid uuid in config: {}\n", settings.error()));
  logStartup(*settings);

  std::signal(SIGPIPE, SIG_IGN);
  engine::Engine engine(std::move(*settings));
  const config::ClientConfig& cfg = engine.config();
  if (auto st = engine.listen(); !st) {
    return failed(fmt::format("listen {}: {}\n", cfg.LocalAddr, st.error()));
  }
  const ModeState modes = setUpModes(opts, engine);
  // A stop signal shuts down in order only once the listener and both modes are in place; later
  // ones are absorbed while shutting down.
  asio::io_context ctx;
  auto stop = std::make_shared<StopRequest>(ctx);
  platform::onStopSignal([&ctx, stop](int) {
    asio::post(ctx, [stop] {
      stop->requested = true;
      stop->timer.cancel();
    });
  });
  auto ticker = std::make_shared<StatusTicker>(ctx);
  asio::co_spawn(ctx, shutdownTask(stop, modes, ticker, engine), asio::detached);
  printBanner(modes, cfg);
  logger.Info("ready — accepting SOCKS5 connections");
  terminalChecks(ctx, modes, engine, ticker);
  engine.serve();
  startServerCheck(engine);
  // Runs until the shutdown task has stopped the engine and, with it, every task of this loop.
  ctx.run();
  platform::onStopSignal([](int) {});
  return 0;
}

}  // namespace vestral::cli
