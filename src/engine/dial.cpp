#include <chrono>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include "carrier/h2_stream.hpp"
#include "carrier/raw_stream.hpp"
#include "wire/handshake.hpp"
#include "engine/engine.hpp"

namespace vestral::engine {

namespace {

constexpr std::size_t kResponseBufSize = 256;

}  // namespace

// The HTTP/2 opening follows the fingerprint profile where it imitates a browser above TLS too.
carrier::TransportOptions Engine::h2Options() const {
  return carrier::TransportOptions{.browser = carrier::browserHttp(settings_.profile)};
}

// Every transport dials the configured server (or the pinned address), whatever address the
// transport asks for.
carrier::DialTLSFunc Engine::transportDialer(std::function<void()> logDial) {
  const config::ClientConfig& cfg = settings_.config;
  dialer::Config tc;
  tc.ServerName = cfg.ServerName;
  tc.Profile = settings_.profile;
  tc.ALPN = {"h2"};
  tc.Insecure = cfg.TLS && cfg.TLS->Insecure;
  return [this, tc, logDial = std::move(logDial)](
             std::string, std::string,
             carrier::TlsSettings) -> asio::awaitable<Result<net::ConnPtr>> {
    logDial();
    auto c = co_await dialer::DialWithTimeout(serverDialAddress(), tc, dialer::kDefaultDialTimeout);
    if (!c) co_return unexpected(c.error());
    co_return net::ConnPtr(*c);
  };
}

std::shared_ptr<carrier::Transport> Engine::getH2Transport() {
  if (h2Transport_) return h2Transport_;
  const std::string server = settings_.config.Server;
  h2Transport_ = carrier::NewTransport(transportDialer([server] {
    logger.Info("h2 transport: dialing new TLS connection with browser fingerprint to {}", server);
  }), h2Options());
  logger.Info("h2 transport initialized (multiplexing enabled)");
  return h2Transport_;
}

std::vector<std::shared_ptr<carrier::Transport>> Engine::getH2TransportPool(std::int64_t poolSize) {
  if (h2Transports_) return *h2Transports_;
  auto pool = std::make_shared<std::vector<std::shared_ptr<carrier::Transport>>>();
  const std::string server = settings_.config.Server;
  for (std::int64_t i = 0; i < poolSize; ++i) {
    pool->push_back(carrier::NewTransport(transportDialer([i, server] {
      logger.Info("h2 transport pool[{}]: dialing TLS to {}", i, server);
    }), h2Options()));
  }
  h2Transports_ = pool;
  logger.Info("h2 transport pool initialized ({} connections)", poolSize);
  return *pool;
}

std::shared_ptr<carrier::Transport> Engine::pickH2Transport() {
  const std::int64_t poolSize = settings_.config.H2PoolSize;
  if (poolSize < 2) return getH2Transport();
  auto pool = getH2TransportPool(poolSize);
  const std::uint64_t idx = h2TransportIdx_++;
  return pool[idx % pool.size()];
}

std::shared_ptr<StreamPool> Engine::getOrInitStreamPool() {
  const std::int64_t streams = settings_.config.Streams;
  if (streams < 2) return nullptr;
  if (streamPool_) return streamPool_;
  std::vector<std::shared_ptr<carrier::Transport>> lanes;
  const std::string server = settings_.config.Server;
  for (std::int64_t i = 0; i < streams; ++i) {
    lanes.push_back(carrier::NewTransport(transportDialer([i, server] {
      logger.Info("stream pool[{}]: dialing new TLS connection to {}", i, server);
    }), h2Options()));
  }
  streamPool_ = std::make_shared<StreamPool>(std::move(lanes));
  logger.Info("multi-stream pool initialized: {} independent H2+TLS lanes", streams);
  return streamPool_;
}

void Engine::closeTransports() {
  if (h2Transport_) {
    h2Transport_->closeIdleConnections();
    h2Transport_.reset();
  }
  if (h2Transports_) {
    for (auto& t : *h2Transports_) t->closeIdleConnections();
    h2Transports_.reset();
  }
  h2TransportIdx_ = 0;
  if (streamPool_) {
    streamPool_->Close();
    streamPool_.reset();
  }
  if (rawSpare_) {
    rawSpare_->close();
    rawSpare_.reset();
  }
}

std::shared_ptr<carrier::Transport> StreamPool::Pick() {
  const std::uint64_t n = next.fetch_add(1) + 1;
  return transports[n % transports.size()];
}

void StreamPool::Close() {
  for (const auto& t : transports) t->closeIdleConnections();
}

bool responseHashMatches(ByteView got, ByteView expected) {
  if (expected.size() != wire::kResponseHashLen || got.size() < wire::kResponseHashLen) return false;
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < wire::kResponseHashLen; ++i) diff = diff | (got[i] ^ expected[i]);
  return diff == 0;
}

asio::awaitable<Result<Engine::OpenedCarrier>> Engine::openCarrier(net::Deadline deadline,
                                                                   bool takeSpare) {
  const config::ClientConfig& cfg = settings_.config;
  if (cfg.Transport == "h2") {
    std::shared_ptr<carrier::Transport> transport;
    if (cfg.Streams > 1) {
      transport = getOrInitStreamPool()->Pick();
    } else if (cfg.H2PoolSize < 1 && cfg.H2Dedicated.value_or(false)) {
      const std::string server = cfg.Server;
      transport = carrier::NewTransport(transportDialer([server] {
        logger.Info("h2 dedicated transport: dialing new TLS connection to {}", server);
      }), h2Options());
    } else {
      transport = pickH2Transport();
    }
    carrier::ClientConfig hc;
    hc.Path = cfg.H2Path.empty() ? carrier::kDefaultPath : cfg.H2Path;
    hc.Host = cfg.ServerName;
    auto stream = co_await carrier::DialH2Stream(transport, hc, deadline);
    // A stream that used up the set-up time is not tried again.
    if (!stream && net::Clock::now() < deadline) {
      logger.Info("h2 stream: first attempt failed ({}), retrying once", stream.error());
      stream = co_await carrier::DialH2Stream(transport, hc, deadline);
    }
    if (!stream) co_return unexpected(wrapf(stream.error(), "h2 stream"));
    co_return OpenedCarrier{.conn = net::ConnPtr(*stream)};
  }
  // A warm connection dialed ahead, its cover request already answered, saves the TCP and TLS
  // handshakes and that round trip.
  if (takeSpare && settings_.timings.rawSpareIdle.count() > 0) {
    if (!rawSpare_) {
      spareLoop_ = std::make_unique<net::LoopThread>(net::LoopThread::Priority::kBackground);
      rawSpare_ = std::make_unique<carrier::RawSpare>(
          loop_.context().get_executor(),
          [this](net::Deadline d) { return dialRawAhead(d); }, settings_.timings.rawSpareIdle,
          carrier::kSpareDepth);
    }
    if (auto spare = co_await rawSpare_->take(deadline))
      co_return OpenedCarrier{.conn = std::move(spare), .dialedAhead = true};
  }
  auto tlsConn = co_await dialRawTls(deadline);
  if (!tlsConn) co_return unexpected(std::move(tlsConn.error()));
  auto raw = co_await carrier::DialRawStream(*tlsConn, cfg.ServerName, "", deadline,
                                             carrier::browserHttp(settings_.profile));
  if (!raw) co_return unexpected(wrapf(raw.error(), "raw upgrade"));
  co_return OpenedCarrier{.conn = net::ConnPtr(*raw)};
}

// TCP and TLS to the server as the raw carrier dials it (ALPN "h2" then "http/1.1").
asio::awaitable<Result<net::ConnPtr>> Engine::dialRawTls(net::Deadline deadline) {
  const config::ClientConfig& cfg = settings_.config;
  dialer::Config tc;
  tc.ServerName = cfg.ServerName;
  tc.Profile = settings_.profile;
  tc.ALPN = {"h2", "http/1.1"};
  tc.Insecure = cfg.TLS && cfg.TLS->Insecure;
  auto tlsConn = co_await dialer::DialWithTimeout(serverDialAddress(), tc, deadline - net::Clock::now());
  if (!tlsConn) co_return unexpected(wrapf(tlsConn.error(), "dial server {}", cfg.Server));
  co_return net::ConnPtr(*tlsConn);
}

// The spare's TCP and TLS handshakes run on a loop of their own, at background priority: its key
// shares, certificate check and key schedule then use a spare core, or wait, instead of holding
// up the tunnels whose reads and writes wait on this loop. The connection comes back to this loop
// once it is up.
asio::awaitable<Result<net::ConnPtr>> Engine::dialRawTlsAside(net::Deadline deadline) {
  auto detached = co_await asio::co_spawn(
      spareLoop_->context(),
      [this, deadline]() -> asio::awaitable<Result<tls::DetachedTls>> {
        auto dialed = co_await dialRawTls(deadline);
        if (!dialed) co_return unexpected(std::move(dialed.error()));
        auto* conn = dynamic_cast<tls::TlsConn*>(dialed->get());
        if (conn == nullptr) co_return unexpected(Error("raw carrier: not a TLS connection"));
        auto d = conn->detach();
        if (!d) (*dialed)->close();
        co_return d;
      },
      asio::use_awaitable);
  if (!detached) co_return unexpected(std::move(detached.error()));
  auto conn = tls::TlsConn::adopt(loop_.context().get_executor(), std::move(*detached));
  if (!conn) co_return unexpected(std::move(conn.error()));
  co_return net::ConnPtr(*conn);
}

// The spare: TLS and the cover request with its answer, as a browser fetches over a connection as
// soon as it is up; a tunnel that takes it later sends only its handshake.
asio::awaitable<Result<net::ConnPtr>> Engine::dialRawAhead(net::Deadline deadline) {
  auto tlsConn = co_await dialRawTlsAside(deadline);
  if (!tlsConn) co_return unexpected(std::move(tlsConn.error()));
  auto raw = co_await carrier::DialRawStream(*tlsConn, settings_.config.ServerName, "", deadline,
                                             carrier::browserHttp(settings_.profile));
  if (!raw) co_return unexpected(wrapf(raw.error(), "raw upgrade"));
  co_return *raw;
}

asio::awaitable<Result<DialResult>> Engine::DialServer(std::uint8_t addrType, Bytes destAddr,
                                                       std::uint16_t destPort,
                                                       std::uint8_t command,
                                                       net::Deadline deadline) {
  if (deadline == net::kNoDeadline) deadline = net::deadlineAfter(settings_.timings.tunnelSetup);
  co_return co_await dialServerOver(
      std::nullopt, handshakeRequest(addrType, std::move(destAddr), destPort, command), deadline);
}

wire::HandshakePayload Engine::handshakeRequest(std::uint8_t addrType, Bytes destAddr,
                                                std::uint16_t destPort, std::uint8_t command) {
  wire::HandshakePayload payload;
  payload.Command = command;
  payload.AddrType = addrType;
  payload.Addr = std::move(destAddr);
  payload.Port = destPort;
  return payload;
}

asio::awaitable<Result<DialResult>> Engine::dialServerOver(
    std::optional<Result<OpenedCarrier>> first, wire::HandshakePayload payload,
    net::Deadline deadline) {
  if (!first) first = co_await openCarrier(deadline, true);
  auto opened = std::move(*first);
  if (!opened) co_return unexpected(std::move(opened.error()));
  bool unanswered = false;
  auto result = co_await shakeHands(opened->conn, payload, deadline, unanswered);
  // The server may have let the warm connection go while it waited (its keep-alive time, a
  // restart): that costs only a fresh dial, and the other spares, dialed about the same time,
  // go too.
  if (!result && unanswered && opened->dialedAhead && net::Clock::now() < deadline) {
    logger.log(log::LevelDebug,
               "raw carrier: the connection dialed ahead failed ({}), dialing again",
               result.error());
    rawSpare_->drop();
    opened = co_await openCarrier(deadline, false);
    if (!opened) co_return unexpected(std::move(opened.error()));
    result = co_await shakeHands(opened->conn, payload, deadline, unanswered);
  }
  if (!result) co_return result;
  // The next raw tunnel's connection is dialed now, beside this one's first bytes rather than
  // in the middle of its set-up.
  if (rawSpare_) rawSpare_->refill();
  co_return result;
}

std::shared_ptr<Engine::EarlyCarrier> Engine::openEarly(net::Deadline deadline) {
  auto early = std::make_shared<EarlyCarrier>(loop_.context().get_executor());
  asio::co_spawn(
      loop_.context(),
      [this, early, deadline]() -> asio::awaitable<void> {
        auto opened = co_await openCarrier(deadline, false);
        if (early->abandoned) {
          if (opened) opened->conn->close();
          co_return;
        }
        early->result = std::move(opened);
        early->opened.notifyAll();
      },
      asio::detached);
  return early;
}

asio::awaitable<Result<Engine::OpenedCarrier>> Engine::takeEarly(EarlyCarrier& early) {
  while (!early.result) co_await early.opened.wait();
  auto opened = std::move(*early.result);
  early.result.reset();
  co_return opened;
}

asio::awaitable<Result<DialResult>> Engine::shakeHands(const net::ConnPtr& carrier,
                                                       const wire::HandshakePayload& request,
                                                       net::Deadline deadline, bool& unanswered) {
  const auth::UUID& uuid = settings_.uuid;
  unanswered = false;
  // Every attempt is a new packet (salt and time): the server refuses one it has seen.
  wire::HandshakePayload payload = request;
  payload.Timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto hs = wire::EncodeHandshake(uuid, payload);
  if (!hs) {
    carrier->close();
    co_return unexpected(wrapf(hs.error(), "encode handshake"));
  }
  // The rest of the set-up time bounds the handshake's write and the wait for the answer.
  carrier->setDeadline(deadline);
  auto w = co_await carrier->write(hs->packet);
  if (w.err) {
    carrier->close();
    unanswered = !w.err->isTimeout();
    co_return unexpected(wrapf(*w.err, "send handshake"));
  }

  // The hash may come in pieces (TLS records, HTTP/2 DATA frames): read until all 32 bytes are in
  // or the deadline passes.
  Bytes resp(kResponseBufSize);
  std::size_t got = 0;
  std::optional<Error> readErr;
  while (got < wire::kResponseHashLen) {
    auto r = co_await carrier->read(std::span(resp).subspan(got));
    got += r.n;
    if (r.err) {
      readErr = std::move(r.err);
      break;
    }
  }
  carrier->setDeadline(net::kNoDeadline);
  if (got < wire::kResponseHashLen) {
    carrier->close();
    unanswered = got == 0 && readErr && !readErr->isTimeout();
    co_return unexpected(errorf("server response invalid (n={}, err={})", got, describe(readErr)));
  }
  const wire::ResponseHash expected = wire::ComputeResponseHash(uuid, hs->salt);
  if (!responseHashMatches(std::span(resp).first(got), expected)) {
    carrier->close();
    co_return unexpected(Error("server auth failed — possible MITM or wrong server"));
  }

  wire::ObfsOptions options;
  // The server's first frames may have come in the same reads as the hash.
  options.initialBytes.assign(resp.begin() + wire::kResponseHashLen,
                              resp.begin() + static_cast<std::ptrdiff_t>(got));
  auto oc = wire::NewObfsConn(carrier, uuid, hs->salt, std::move(options));
  if (!oc) {
    carrier->close();
    co_return unexpected(wrapf(oc.error(), "obfs conn"));
  }
  DialResult result;
  result.serverConn = carrier;
  result.obfsConn = *oc;
  co_return result;
}

}  // namespace vestral::engine
