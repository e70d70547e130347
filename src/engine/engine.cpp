#include "engine/engine.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "net/address.hpp"
#include "net/tcp_conn.hpp"

namespace vestral::engine {

namespace {

using asio::ip::tcp;

// TCP listening on a "host:port" text; the error is the system's reason, without the address.
Result<std::shared_ptr<tcp::acceptor>> listenTcp(asio::any_io_executor ex,
                                                 const std::string& address) {
  auto hp = net::splitHostPort(address);
  if (!hp) return unexpected(hp.error());
  auto port = net::parsePort(hp->port);
  if (!port) return unexpected(port.error());
  asio::error_code ec;
  tcp::endpoint ep(tcp::v4(), *port);
  if (!hp->host.empty()) {
    auto ip = asio::ip::make_address(hp->host, ec);
    if (ec) {
      tcp::resolver resolver(ex);
      auto results = resolver.resolve(hp->host, hp->port, ec);
      if (ec || results.empty()) return unexpected(Error(net::systemMessage(ec)));
      ep = results.begin()->endpoint();
    } else {
      ep = tcp::endpoint(ip, *port);
    }
  }
  auto ln = std::make_shared<tcp::acceptor>(ex);
  ln->open(ep.protocol(), ec);
  if (!ec) ln->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) ln->bind(ep, ec);
  if (!ec) ln->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return unexpected(Error(net::systemMessage(ec)));
  return ln;
}

}  // namespace

Result<Settings> makeSettings(config::ClientConfig cfg) {
  if (cfg.LocalAddr.empty()) cfg.LocalAddr = config::kDefaultLocalAddr;
  if (cfg.Transport.empty()) cfg.Transport = "raw";
  if (cfg.H2PoolSize == 0) cfg.H2PoolSize = kDefaultH2PoolSize;
  if (!cfg.H2Dedicated) cfg.H2Dedicated = true;
  auto uuid = auth::ParseUUID(cfg.UUID);
  if (!uuid) return unexpected(std::move(uuid.error()));
  Settings s;
  s.profile = ResolveProfile(cfg.Fingerprint);
  s.uuid = *uuid;
  s.config = std::move(cfg);
  return s;
}

Profile ResolveProfile(const std::string& fingerprint) {
  for (const char* known : {"chrome", "firefox", "safari", "edge", "random"}) {
    if (fingerprint == known) return fingerprint;
  }
  return "chrome";
}

Engine::Engine(Settings settings) : settings_(std::move(settings)), stats_(NewStats()) {}

Engine::~Engine() {
  stop();
}

Status Engine::listen() {
  auto ln = listenTcp(loop_.context().get_executor(), settings_.config.LocalAddr);
  if (!ln) return unexpected(std::move(ln.error()));
  listener_ = std::move(*ln);
  asio::error_code ignored;
  listenEndpoint_ = listener_->local_endpoint(ignored);
  return {};
}

void Engine::serve() {
  {
    std::lock_guard lock(stateMu_);
    if (serving_ || stopped_ || !listener_) return;
    serving_ = true;
  }
  wg_.Add(1);
  asio::co_spawn(loop_.context(), acceptLoop(listener_), asio::detached);
}

void Engine::stop() {
  {
    std::lock_guard lock(stateMu_);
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
    const std::vector<net::ConnPtr> conns(activeSet_.begin(), activeSet_.end());
    for (const auto& c : conns) c->close();
    closeTransports();
    co_return;
  }());
  wg_.Wait();
  loop_.stop();
}

void Engine::pinServerAddress(std::string hostPort) {
  std::lock_guard lock(stateMu_);
  pinnedServerAddr_ = std::move(hostPort);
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

asio::awaitable<void> Engine::acceptLoop(std::shared_ptr<tcp::acceptor> ln) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await ln->async_accept(net::kAsTuple);
    if (ec) {
      if (stopping_ || !ln->is_open()) break;
      logger.Error("accept: {}", net::systemMessage(ec));
      continue;
    }
    wg_.Add(1);
    net::ConnPtr conn = std::make_shared<net::TcpConn>(std::move(socket));
    asio::co_spawn(
        ex,
        [this, conn]() -> asio::awaitable<void> {
          co_await handleConnection(conn);
          wg_.Done();
        },
        asio::detached);
  }
  wg_.Done();
}

asio::awaitable<void> Engine::handleConnection(net::ConnPtr client) {
  trackConn(client);
  if (!stopping_) co_await HandleSOCKS5(client);
  untrackConn(client);
  client->close();
}

}  // namespace vestral::engine
