#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "core/quote.hpp"

#include "net/address.hpp"
#include "net/listen.hpp"
#include "net/tcp_conn.hpp"
#include "engine/engine.hpp"

namespace vestral::engine {

void vpnInstance::trackConn(const net::ConnPtr& conn) {
  std::lock_guard lock(connMu);
  activeSet.insert(conn);
}

void vpnInstance::untrackConn(const net::ConnPtr& conn) {
  std::lock_guard lock(connMu);
  activeSet.erase(conn);
}

asio::awaitable<void> vpnInstance::acceptLoop(std::shared_ptr<std::atomic<bool>> cancelled,
                                              std::shared_ptr<asio::ip::tcp::acceptor> ln) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await ln->async_accept(net::kAsTuple);
    if (ec) {
      if (cancelled->load()) break;
      logger.Error("accept: {}", net::systemMessage(ec));
      continue;
    }
    wg.Add(1);
    net::ConnPtr conn = std::make_shared<net::TcpConn>(std::move(socket));
    asio::co_spawn(
        ex,
        [this, cancelled, conn]() -> asio::awaitable<void> {
          co_await handleConnection(cancelled, conn);
          wg.Done();
        },
        asio::detached);
  }
  wg.Done();
}

asio::awaitable<void> vpnInstance::handleConnection(std::shared_ptr<std::atomic<bool>> cancelled,
                                                    net::ConnPtr client) {
  trackConn(client);
  if (!cancelled->load()) {
    ConfigPtr c;
    auth::UUID u;
    Profile p;
    {
      std::lock_guard lock(mu);
      c = cfg;
      u = uuid;
      p = profile;
    }
    co_await HandleSOCKS5(client, c, u, p);
  }
  untrackConn(client);
  client->close();
}

std::string StartVPN(const std::string& configJSON) {
  std::lock_guard lock(instance.mu);
  if (instance.running) return "vpn is already running";
  auto decoded = config::decodeClientConfig(configJSON);
  if (!decoded) return fmt::format("invalid config JSON: {}", decoded.error());
  auto cfg = std::make_shared<config::ClientConfig>(std::move(*decoded));
  if (cfg->LocalAddr.empty()) cfg->LocalAddr = "127.0.0.1:1080";
  if (cfg->Transport.empty()) cfg->Transport = "raw";
  if (cfg->H2PoolSize < 1 && !cfg->H2Dedicated.value_or(false)) cfg->H2PoolSize = 8;
  auto uuid = auth::ParseUUID(cfg->UUID);
  if (!uuid) return fmt::format("invalid uuid: {}", uuid.error());
  Profile profile = ResolveProfile(cfg->Fingerprint);
  if (!cfg->Fingerprint.empty() && profile != cfg->Fingerprint) {
    logger.Warn("unknown fingerprint {}, using chrome", Quote(cfg->Fingerprint));
  }
  if (!instance.loop) instance.loop = std::make_unique<net::LoopThread>();
  auto ex = instance.loop->context().get_executor();
  auto ln = net::listenTcp(ex, cfg->LocalAddr);
  if (!ln) return fmt::format("listen {}: {}", cfg->LocalAddr, ln.error());

  instance.running = true;
  instance.cancel = std::make_shared<std::atomic<bool>>(false);
  instance.listener = *ln;
  instance.stats = NewStats();
  instance.cfg = cfg;
  instance.uuid = *uuid;
  instance.profile = profile;
  {
    std::lock_guard connLock(instance.connMu);
    instance.activeSet.clear();
  }
  logger.Info("VPN starting — server: {}, local: {}, transport: {}, fingerprint: {}", cfg->Server,
              cfg->LocalAddr, cfg->Transport, profile);
  instance.wg.Add(1);
  asio::co_spawn(ex, instance.acceptLoop(instance.cancel, *ln), asio::detached);
  return "";
}

std::string StopVPN() {
  std::shared_ptr<asio::ip::tcp::acceptor> ln;
  {
    std::lock_guard lock(instance.mu);
    if (!instance.running) return "vpn is not running";
    logger.Info("VPN stopping...");
    instance.cancel->store(true);
    ln = std::move(instance.listener);
    instance.running = false;
  }
  // Sockets and transports belong to the loop, so they are closed there. The instance lock is
  // not held meanwhile: a connection task on the loop may be waiting for it.
  net::runOn(instance.loop->context(), [ln]() -> asio::awaitable<void> {
    asio::error_code ec;
    ln->close(ec);
    std::vector<net::ConnPtr> conns;
    {
      std::lock_guard lock(instance.connMu);
      conns.assign(instance.activeSet.begin(), instance.activeSet.end());
    }
    for (auto& c : conns) c->close();
    std::lock_guard lock(instance.h2TransportMu);
    if (instance.h2Transport) {
      instance.h2Transport->closeIdleConnections();
      instance.h2Transport.reset();
    }
    if (instance.h2Transports) {
      for (auto& t : *instance.h2Transports) t->closeIdleConnections();
      instance.h2Transports.reset();
    }
    instance.h2TransportIdx.store(0);
    if (instance.streamPool) {
      instance.streamPool->Close();
      instance.streamPool.reset();
    }
    co_return;
  }());
  instance.wg.Wait();
  // What is left on the loop (transport connections winding down, noise timers) goes with it;
  // the next StartVPN starts a fresh loop thread.
  instance.loop.reset();
  logger.Info("VPN stopped");
  return "";
}

}  // namespace vestral::engine
