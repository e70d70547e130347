#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "auth/uuid.hpp"
#include "cli/cli.hpp"
#include "config/config.hpp"
#include "net/loop.hpp"
#include "net/tcp_conn.hpp"
#include "vpnlib/listen.hpp"
#include "vpnlib/vpnlib.hpp"

namespace vestral::cli {

namespace {

constexpr const char* kConnectUsage =
    "usage: vestral connect [-c config.json] [--proxy] [--tun] [--no-fallback] [--route <id>]\n";
constexpr const char* kExamplePanelHost = "panel.example.com";

struct ConnectOptions {
  std::string configPath;
  std::string routeID;
  bool tun = false;
  bool proxy = false;
  bool noFallback = false;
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

asio::awaitable<void> shutdownTask(std::shared_ptr<asio::signal_set> signals,
                                   std::shared_ptr<asio::ip::tcp::acceptor> ln) {
  co_await signals->async_wait(net::kAsTuple);
  fmt::print("\n");
  std::fflush(stdout);
  // TUN mode and the system proxy undo their settings here once they exist.
  logger.Info("shutting down");
  asio::error_code ec;
  ln->close(ec);
  std::exit(0);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<asio::ip::tcp::acceptor> ln, vpnlib::ConfigPtr cfg,
                                 auth::UUID uuid, vpnlib::Profile profile) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await ln->async_accept(net::kAsTuple);
    if (ec) {
      if (!ln->is_open() || ec == asio::error::operation_aborted) co_return;
      logger.Error("accept: {}", net::systemMessage(ec));
      continue;
    }
    net::ConnPtr conn = std::make_shared<net::TcpConn>(std::move(socket));
    asio::co_spawn(ex, vpnlib::HandleSOCKS5(conn, cfg, uuid, profile), asio::detached);
  }
}

}  // namespace

void cmdConnect() {
  const ConnectOptions opts = parseConnectArgs(commandArgs());
  // The --tun and --proxy pre-checks run here once those modes exist.

  std::string path = opts.configPath.empty() ? defaultConfigPath() : opts.configPath;
  auto loaded = config::LoadClientConfig(path);
  if (!loaded) {
    if (path == defaultConfigPath()) {
      fail(
          "No config found. Quick setup:\n  vestral setup sub://{}/YOUR-UUID\nOr create a config "
          "file "
          "and pass it with -c config.json\n",
          kExamplePanelHost);
    }
    fail("failed to load config: {}\n", loaded.error());
  }
  auto cfg = std::make_shared<config::ClientConfig>(std::move(*loaded));
  // The update check starts here, and route selection may replace cfg, once they exist.

  auto uuid = auth::ParseUUID(cfg->UUID);
  if (!uuid) fail("invalid uuid in config: {}\n", uuid.error());
  const vpnlib::Profile profile = vpnlib::ResolveProfile(cfg->Fingerprint);

  logger.Info("Vestral v2 client starting");
  logger.Info("server: {} (SNI: {})", cfg->Server, cfg->ServerName);
  logger.Info("TLS fingerprint: {}, transport: {}", profile,
              cfg->Transport.empty() ? "raw" : cfg->Transport);
  logger.Info("SOCKS5 listener: {}", cfg->LocalAddr);

  std::signal(SIGPIPE, SIG_IGN);
  asio::io_context ctx;
  auto ln = vpnlib::listenTcp(ctx.get_executor(), cfg->LocalAddr);
  if (!ln) fail("listen {}: {}\n", cfg->LocalAddr, ln.error());
  // System proxy (--proxy) and TUN mode (--tun) are set up here once they exist; the listener is
  // already open so a TUN bridge can reach it.

  auto signals = std::make_shared<asio::signal_set>(ctx, SIGINT, SIGTERM);
  asio::co_spawn(ctx, shutdownTask(signals, *ln), asio::detached);

  // The TUN and system-proxy banners take this line's place when those modes are active.
  fmt::print("Connected ✓ — SOCKS5 proxy on {}\n", cfg->LocalAddr);
  std::fflush(stdout);
  logger.Info("ready — accepting SOCKS5 connections");
  // The live status line starts here when standard output is a terminal.

  vpnlib::InitStats(cfg);
  asio::co_spawn(ctx, acceptLoop(*ln, cfg, *uuid, profile), asio::detached);
  ctx.run();
}

}  // namespace vestral::cli
