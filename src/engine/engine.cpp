/*
 * Builds an engine's settings and runs its SOCKS5 side: listening, accepting, serving each client
 * in its own task, and shutting everything down. Listener, client connections and transports are
 * touched only on the loop, so only the pin and the serving flags take stateMu_. The wait group
 * counts the accept task and every connection task, and stop waits on it before ending the loops.
 */
#include "engine/engine.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "net/address.hpp"
#include "net/listen.hpp"
#include "net/tcp_conn.hpp"

namespace vestral::engine {

Result<Settings> makeSettings(config::ClientConfig cfg) {
  if (cfg.LocalAddr.empty()) cfg.LocalAddr = config::kDefaultLocalAddr;
  if (cfg.Transport.empty()) cfg.Transport = "raw";
  if (cfg.H2PoolSize == 0) cfg.H2PoolSize = kDefaultH2PoolSize;
  // An explicit false stays. Because a pool size of 0 becomes 4, openCarrier's
  // one-transport-per-stream branch (H2PoolSize < 1) is reached only with a negative pool size.
  if (!cfg.H2Dedicated) cfg.H2Dedicated = true;
  auto uuid = auth::ParseUUID(cfg.UUID);
  // A bad identity fails here, before the profile is resolved or any settings are kept.
  if (!uuid) return unexpected(std::move(uuid.error()));
  Settings s;
  s.profile = ResolveProfile(cfg.Fingerprint);
  s.uuid = *uuid;
  s.config = std::move(cfg);
  return s;
}

Profile ResolveProfile(const std::string& fingerprint) {
  return dialer::profileMap.contains(fingerprint) ? fingerprint : "chrome";
}

Engine::Engine(Settings settings) : settings_(std::move(settings)), stats_(NewStats()) {}

Engine::~Engine() {
  stop();
}

Status Engine::listen() {
  auto ln = net::listenTcp(loop_.context().get_executor(), settings_.config.LocalAddr);
  if (!ln) return unexpected(std::move(ln.error()));
  listener_ = std::move(*ln);
  asio::error_code ignored;
  // On an endpoint error, listenEndpoint_ stays default-constructed.
  listenEndpoint_ = listener_->local_endpoint(ignored);
  return {};
}

void Engine::serve() {
  {
    std::lock_guard lock(stateMu_);
    if (serving_ || stopped_ || !listener_) return;
    serving_ = true;
  }
  // Counted before the spawn, so a stop that follows at once still waits for the accept loop.
  wg_.add(1);
  asio::co_spawn(loop_.context(), acceptLoop(listener_), asio::detached);
}

void Engine::stop() {
  {
    std::lock_guard lock(stateMu_);
    // A second call returns here without waiting.
    if (stopped_) return;
    stopped_ = true;
  }
  // Sockets and transports belong to the loop, so they are closed there.
  net::runOn(loop_.context(), [this]() -> asio::awaitable<void> {
    stopping_ = true;
    if (listener_) {
      asio::error_code ignored;
      listener_->close(ignored);
    }
    if (acceptPause_ != nullptr) acceptPause_->cancel();
    // Closed from a copy of the set, not from activeSet_ while iterating it.
    const std::vector<net::ConnPtr> conns(activeSet_.begin(), activeSet_.end());
    for (const auto& c : conns) c->close();
    closeTransports();
    co_return;
  }());
  // The tasks end only after their sockets are closed; the loop is stopped after that, then the
  // spare loop.
  wg_.wait();
  loop_.stop();
  if (spareLoop_) spareLoop_->stop();
}

void Engine::pinServerAddress(std::string hostPort) {
  {
    std::lock_guard lock(stateMu_);
    pinnedServerAddr_ = std::move(hostPort);
  }
  // A raw connection dialed ahead went to the address before; it must not carry a tunnel.
  asio::post(loop_.context(), [this] {
    if (rawSpare_) rawSpare_->drop();
  });
}

std::string Engine::serverDialAddress() const {
  std::lock_guard lock(stateMu_);
  return pinnedServerAddr_.empty() ? settings_.config.Server : pinnedServerAddr_;
}

StatusResponse Engine::status() const {
  {
    std::lock_guard lock(stateMu_);
    if (!serving_ || stopped_) return {};
  }
  return statusOf(*stats_, settings_.config);
}

void Engine::trackConn(const net::ConnPtr& conn) {
  activeSet_.insert(conn);
}

void Engine::untrackConn(const net::ConnPtr& conn) {
  activeSet_.erase(conn);
}

asio::awaitable<void> Engine::acceptLoop(std::shared_ptr<asio::ip::tcp::acceptor> ln) {
  auto ex = co_await asio::this_coro::executor;
  net::AcceptBackoff backoff;
  asio::steady_timer pause(ex);
  // Lets stop cancel a pause in progress; cleared before the task ends.
  acceptPause_ = &pause;
  for (;;) {
    auto [ec, socket] = co_await ln->async_accept(net::kAsTuple);
    if (ec) {
      if (stopping_ || !ln->is_open()) break;
      // Out of descriptors, say: the connection stays queued and a retry at once would fail the
      // same way, over and over.
      const auto wait = backoff.next();
      logger.Error("accept: {}; pausing {} ms", net::systemMessage(ec), wait.count());
      pause.expires_after(wait);
      co_await pause.async_wait(net::kAsTuple);
      if (stopping_) break;
      continue;
    }
    // A successful accept starts the next failure's pause from the shortest wait again.
    backoff.reset();
    wg_.add(1);
    net::ConnPtr conn = std::make_shared<net::TcpConn>(std::move(socket));
    asio::co_spawn(
        ex,
        [this, conn]() -> asio::awaitable<void> {
          co_await handleConnection(conn);
          wg_.done();
        },
        asio::detached);
  }
  acceptPause_ = nullptr;
  wg_.done();
}

asio::awaitable<void> Engine::handleConnection(net::ConnPtr client) {
  trackConn(client);
  // Tracked before checking stopping_: a connection accepted during shutdown is closed without
  // being served.
  if (!stopping_) co_await HandleSOCKS5(client);
  untrackConn(client);
  client->close();
}

}  // namespace vestral::engine
