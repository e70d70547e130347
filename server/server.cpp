#include "server.hpp"

#include <array>
#include <future>
#include <unordered_map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

#include "h2_server.hpp"
#include "http1.hpp"
#include "net/address.hpp"
#include "net/listen.hpp"
#include "net/loop.hpp"
#include "net/tcp_conn.hpp"
#include "ssl_conn.hpp"
#include "tunnel.hpp"

namespace vestral::server {
namespace {

std::string badRequest() {
  return DecoySite::serialize(
      {400, "text/html; charset=utf-8", "<html><body><h1>400 Bad Request</h1></body></html>\n", {}},
      false, false);
}

}  // namespace

struct Server::Worker {
  Worker(Server& s, std::size_t index) : server(s), index(index) {
    env.cfg = &s.cfg_;
    env.replay = &s.replay_;
    env.log = &s.log_;
    env.handshakeTimeout = s.timeouts_.tunnelHandshake;
    env.dialTimeout = s.timeouts_.dial;
    env.udpIdle = s.timeouts_.udpIdle;
    env.tunnels = &s.tunnels_;
  }

  Server& server;
  std::size_t index;
  TunnelEnv env;
  std::unordered_map<net::Conn*, std::weak_ptr<net::Conn>> live;
  std::vector<std::weak_ptr<H2Session>> sessions;
  // Declared after what its pending coroutines touch, so it goes first on destruction.
  asio::io_context ctx{1};
  asio::ip::tcp::acceptor acceptor{ctx};
  std::thread thread;

  Status bind(const asio::ip::tcp::endpoint& ep) {
    if (auto st = net::listenOn(acceptor, ep, {.reusePort = true}); !st) {
      return unexpected(wrapf(
          st.error(), "listen {}",
          net::joinHostPort(ep.address().to_string(), std::to_string(ep.port()))));
    }
    return {};
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(net::kAsTuple);
      if (!acceptor.is_open()) break;
      if (ec) {
        // Out of descriptors and the like: pause instead of spinning.
        server.log_.Warn("accept: {}", net::systemMessage(ec));
        co_await net::sleepFor(std::chrono::milliseconds(100));
        continue;
      }
      asio::co_spawn(ctx, handle(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> sweepLoop() {
    for (;;) {
      const bool slept = co_await net::sleepFor(wire::replayCacheSweepInterval);
      if (!slept) break;
      server.replay_.sweep();
    }
  }

  void closeAll() {
    asio::error_code ignored;
    acceptor.close(ignored);
    for (auto& [p, weak] : live) {
      if (auto c = weak.lock()) c->close();
    }
  }

  // Callers pass a named string: GCC 12 mishandles temporaries that live across a co_await.
  asio::awaitable<void> writeText(net::Conn& c, const std::string& text) {
    co_await c.write(asBytes(text));
  }

  asio::awaitable<void> handle(asio::ip::tcp::socket sock) {
    asio::error_code ignored;
    sock.set_option(asio::ip::tcp::no_delay(true), ignored);
    sock.set_option(asio::socket_base::keep_alive(true), ignored);
    auto tcpConn = std::make_shared<net::TcpConn>(std::move(sock));
    const std::string peer = tcpConn->remoteAddr().address;
    live[tcpConn.get()] = tcpConn;
    struct Untrack {
      Worker& w;
      net::Conn* c;
      ~Untrack() { w.live.erase(c); }
    } untrack{*this, tcpConn.get()};

    auto tls = std::make_shared<SslConn>(server.tls_, tcpConn, true);
    tls->setDeadline(net::deadlineAfter(server.timeouts_.tlsHandshake));
    if (auto st = co_await tls->handshake(); !st) {
      server.log_.log(log::LevelDebug, "{}: {}", peer, st.error());
      tls->close();
      co_return;
    }
    tls->setDeadline(net::kNoDeadline);

    Bytes first;
    std::array<std::uint8_t, 4096> buf{};
    tls->setReadDeadline(net::deadlineAfter(server.timeouts_.firstRequest));
    Carrier carrier = Carrier::kNeedMore;
    while ((carrier = detectCarrier(first)) == Carrier::kNeedMore) {
      auto r = co_await tls->read(buf);
      if (!r.ok()) {
        tls->close();
        co_return;
      }
      first.insert(first.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    }
    tls->setReadDeadline(net::kNoDeadline);

    switch (carrier) {
      case Carrier::kHttp2: {
        H2Options opts;
        opts.tunnelPath = server.cfg_.h2Path;
        opts.decoy = &server.decoy_;
        auto session =
            std::make_shared<H2Session>(tls, opts, [this, peer](std::shared_ptr<H2Stream> s) {
              asio::co_spawn(ctx, h2Tunnel(std::move(s), peer), asio::detached);
            });
        sessions.push_back(session);
        co_await session->run(std::move(first));
        std::erase_if(sessions, [](const auto& w) { return w.expired(); });
        break;
      }
      case Carrier::kHttp1:
        co_await serveHttp1(tls, std::move(first), peer);
        break;
      default: {
        server.log_.Info("{}: not HTTP after TLS, answered 400", peer);
        const std::string answer = badRequest();
        co_await writeText(*tls, answer);
        co_await tls->closeWrite();
        tls->close();
        break;
      }
    }
  }

  asio::awaitable<void> h2Tunnel(std::shared_ptr<H2Stream> stream, std::string peer) {
    const std::string who = fmt::format("{} h2 stream {}", peer, stream->id());
    Bytes none;
    auto hs = co_await readHandshake(env, *stream, std::move(none), false);
    if (hs.accepted) {
      Bytes leftover(hs.buffered.begin() + static_cast<std::ptrdiff_t>(hs.accepted->consumed),
                     hs.buffered.end());
      co_await runTunnel(env, stream, std::move(*hs.accepted), std::move(leftover), who);
      co_return;
    }
    if (hs.carrierEnded && hs.buffered.empty()) {
      stream->close();
      co_return;
    }
    server.log_.Warn("{}: handshake refused: {}", who, hs.reason);
    co_await holdAndClose(env, stream);
  }

  asio::awaitable<void> serveHttp1(std::shared_ptr<SslConn> tls, Bytes first, std::string peer) {
    std::array<std::uint8_t, 4096> buf{};
    RequestReader reader;
    reader.feed(first);
    bool firstRequest = true;
    for (;;) {
      tls->setReadDeadline(net::deadlineAfter(firstRequest ? server.timeouts_.firstRequest
                                                           : server.timeouts_.keepAlive));
      std::optional<HttpRequest> req;
      for (;;) {
        auto next = reader.next();
        if (!next) {
          server.log_.Info("{}: bad request: {}", peer, next.error());
          const std::string answer = badRequest();
          co_await writeText(*tls, answer);
          co_await tls->closeWrite();
          tls->close();
          co_return;
        }
        if (*next) {
          req = std::move(**next);
          break;
        }
        auto r = co_await tls->read(buf);
        if (!r.ok()) {
          tls->close();
          co_return;
        }
        reader.feed(std::span(buf).first(r.n));
      }
      if (req->chunked || req->contentLength > kMaxDiscardBody) {
        // This site takes no uploads: answer and end the connection rather than read the body.
        const std::string answer = DecoySite::serialize(
            server.decoy_.respond(req->method, req->target), req->method == "HEAD", false);
        co_await writeText(*tls, answer);
        co_await tls->closeWrite();
        tls->close();
        co_return;
      }
      tls->setReadDeadline(net::kNoDeadline);

      if (firstRequest && req->method == "GET") {
        firstRequest = false;
        const std::string answer =
            DecoySite::serialize(server.decoy_.cover(req->target), false, true);
        co_await writeText(*tls, answer);
        auto hs = co_await readHandshake(env, *tls, reader.takeBuffered(), true);
        if (hs.accepted) {
          Bytes leftover(hs.buffered.begin() + static_cast<std::ptrdiff_t>(hs.accepted->consumed),
                         hs.buffered.end());
          co_await runTunnel(env, tls, std::move(*hs.accepted), std::move(leftover), peer);
          co_return;
        }
        if (hs.looksLikeHttp) {
          reader.feed(hs.buffered);
          continue;
        }
        if (hs.carrierEnded) {
          if (!hs.buffered.empty()) server.log_.Warn("{}: handshake refused: {}", peer, hs.reason);
          tls->close();
          co_return;
        }
        server.log_.Warn("{}: handshake refused: {}", peer, hs.reason);
        co_await holdAndClose(env, tls);
        co_return;
      }
      firstRequest = false;
      const std::string answer = DecoySite::serialize(
          server.decoy_.respond(req->method, req->target), req->method == "HEAD", req->keepAlive);
      co_await writeText(*tls, answer);
      if (!req->keepAlive) {
        co_await tls->closeWrite();
        tls->close();
        co_return;
      }
    }
  }
};

Server::Server(ServerConfig cfg, log::Logger& log, ServerTimeouts timeouts)
    : cfg_(std::move(cfg)), log_(log), timeouts_(timeouts), decoy_(cfg_.decoy) {}

Server::~Server() {
  stop();
}

Result<std::unique_ptr<Server>> Server::create(ServerConfig cfg, log::Logger& log,
                                               ServerTimeouts timeouts) {
  auto ep = net::listenEndpoint(cfg.listen);
  if (!ep) return unexpected(wrapf(ep.error(), "config: \"listen\""));
  auto tls = SslContext::server(cfg.cert, cfg.key);
  if (!tls) return unexpected(tls.error());
  std::unique_ptr<Server> s(new Server(std::move(cfg), log, timeouts));
  s->tls_ = std::move(*tls);
  std::size_t n = s->cfg_.workers > 0 ? static_cast<std::size_t>(s->cfg_.workers)
                                      : std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  for (std::size_t i = 0; i < n; ++i) {
    auto w = std::make_unique<Worker>(*s, i);
    if (auto st = w->bind(*ep); !st) return unexpected(st.error());
    // Port 0 picks a free port once; the other workers share it.
    if (i == 0) {
      s->port_ = w->acceptor.local_endpoint().port();
      ep->port(s->port_);
    }
    s->workers_.push_back(std::move(w));
  }
  return s;
}

void Server::start() {
  if (started_) return;
  started_ = true;
  for (auto& w : workers_) {
    asio::co_spawn(w->ctx, w->acceptLoop(), asio::detached);
    if (w->index == 0) asio::co_spawn(w->ctx, w->sweepLoop(), asio::detached);
    w->thread = std::thread([&ctx = w->ctx] { ctx.run(); });
  }
}

void Server::stop() {
  if (stopped_) return;
  stopped_ = true;
  for (auto& w : workers_) {
    if (!w->thread.joinable()) continue;
    std::promise<void> closed;
    asio::post(w->ctx, [&] {
      for (auto& weak : w->sessions) {
        if (auto s = weak.lock()) s->shutdown();
      }
      w->closeAll();
      closed.set_value();
    });
    closed.get_future().wait();
  }
  for (auto& w : workers_) {
    w->ctx.stop();
    if (w->thread.joinable()) w->thread.join();
  }
  workers_.clear();
}

}  // namespace vestral::server
