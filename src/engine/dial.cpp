#include <chrono>

#include "carrier/h2_stream.hpp"
#include "carrier/raw_stream.hpp"
#include "wire/handshake.hpp"
#include "engine/engine.hpp"

namespace vestral::engine {

namespace {

constexpr auto kTlsDialTimeout = std::chrono::seconds(10);
constexpr std::size_t kResponseBufSize = 256;

// Every transport dials the configured server, whatever address the transport asks for.
carrier::DialTLSFunc transportDialer(const config::ClientConfig& cfg, const Profile& profile,
                                   std::function<void()> logDial) {
  dialer::Config tc;
  tc.ServerName = cfg.ServerName;
  tc.Profile = profile;
  tc.ALPN = {"h2"};
  tc.Insecure = cfg.TLS && cfg.TLS->Insecure;
  std::string server = cfg.Server;
  return
      [tc, server, logDial = std::move(logDial)](
          std::string, std::string, carrier::TlsSettings) -> asio::awaitable<Result<net::ConnPtr>> {
        logDial();
        auto c = co_await dialer::DialWithTimeout(serverDialAddress(server), tc, kTlsDialTimeout);
        if (!c) co_return unexpected(c.error());
        co_return net::ConnPtr(*c);
      };
}

}  // namespace

void PinServerAddress(std::string hostPort) {
  std::lock_guard lock(instance.pinMu);
  instance.pinnedServerAddr = std::move(hostPort);
}

std::string serverDialAddress(const std::string& server) {
  std::lock_guard lock(instance.pinMu);
  return instance.pinnedServerAddr.empty() ? server : instance.pinnedServerAddr;
}

std::shared_ptr<carrier::Transport> vpnInstance::getH2Transport(const config::ClientConfig& cfg,
                                                              const Profile& profile) {
  std::lock_guard lock(h2TransportMu);
  if (h2Transport) return h2Transport;
  const std::string server = cfg.Server;
  h2Transport = carrier::NewTransport(transportDialer(cfg, profile, [server] {
    logger.Info("h2 transport: dialing new TLS connection with browser fingerprint to {}", server);
  }));
  logger.Info("h2 transport initialized (multiplexing enabled)");
  return h2Transport;
}

std::vector<std::shared_ptr<carrier::Transport>> vpnInstance::getH2TransportPool(
    const config::ClientConfig& cfg, const Profile& profile, std::int64_t poolSize) {
  std::lock_guard lock(h2TransportMu);
  if (h2Transports) return *h2Transports;
  auto pool = std::make_shared<std::vector<std::shared_ptr<carrier::Transport>>>();
  const std::string server = cfg.Server;
  for (std::int64_t i = 0; i < poolSize; ++i) {
    pool->push_back(carrier::NewTransport(transportDialer(cfg, profile, [i, server] {
      logger.Info("h2 transport pool[{}]: dialing TLS to {}", i, server);
    })));
  }
  h2Transports = pool;
  logger.Info("h2 transport pool initialized ({} connections)", poolSize);
  return *pool;
}

std::shared_ptr<carrier::Transport> vpnInstance::pickH2Transport(const config::ClientConfig& cfg,
                                                               const Profile& profile) {
  if (cfg.H2PoolSize < 2) return getH2Transport(cfg, profile);
  auto pool = getH2TransportPool(cfg, profile, cfg.H2PoolSize);
  const std::uint64_t idx = h2TransportIdx.fetch_add(1);
  return pool[idx % pool.size()];
}

std::shared_ptr<StreamPool> vpnInstance::getOrInitStreamPool(const config::ClientConfig& cfg,
                                                             const Profile& profile) {
  if (cfg.Streams < 2) return nullptr;
  std::lock_guard lock(h2TransportMu);
  if (streamPool) return streamPool;
  std::vector<std::shared_ptr<carrier::Transport>> lanes;
  const std::string server = cfg.Server;
  for (std::int64_t i = 0; i < cfg.Streams; ++i) {
    lanes.push_back(carrier::NewTransport(transportDialer(cfg, profile, [i, server] {
      logger.Info("stream pool[{}]: dialing new TLS connection to {}", i, server);
    })));
  }
  streamPool = std::make_shared<StreamPool>(std::move(lanes));
  logger.Info("multi-stream pool initialized: {} independent H2+TLS lanes", cfg.Streams);
  return streamPool;
}

std::shared_ptr<carrier::Transport> StreamPool::Pick() {
  const std::uint64_t n = next.fetch_add(1) + 1;
  return transports[n % transports.size()];
}

void StreamPool::Close() {
  for (const auto& t : transports) t->closeIdleConnections();
}

bool responseHashMatches(ByteView got, ByteView expected) {
  if (expected.size() != wire::responseHashLen || got.size() < wire::responseHashLen) return false;
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < wire::responseHashLen; ++i) diff = diff | (got[i] ^ expected[i]);
  return diff == 0;
}

asio::awaitable<Result<DialResult>> DialServer(ConfigPtr cfg, auth::UUID uuid, Profile profile,
                                               std::uint8_t addrType, Bytes destAddr,
                                               std::uint16_t destPort, std::uint8_t command) {
  net::ConnPtr carrier;
  if (cfg->Transport == "h2") {
    std::shared_ptr<carrier::Transport> transport;
    if (cfg->Streams > 1) {
      transport = instance.getOrInitStreamPool(*cfg, profile)->Pick();
    } else if (cfg->H2PoolSize < 1 && cfg->H2Dedicated.value_or(false)) {
      const std::string server = cfg->Server;
      transport = carrier::NewTransport(transportDialer(*cfg, profile, [server] {
        logger.Info("h2 dedicated transport: dialing new TLS connection to {}", server);
      }));
    } else {
      transport = instance.pickH2Transport(*cfg, profile);
    }
    carrier::ClientConfig hc;
    hc.Path = cfg->H2Path.empty() ? carrier::kDefaultPath : cfg->H2Path;
    hc.Host = cfg->ServerName;
    auto stream = co_await carrier::DialH2Stream(transport, hc);
    if (!stream) {
      logger.Info("h2 stream: first attempt failed ({}), retrying once", stream.error());
      stream = co_await carrier::DialH2Stream(transport, hc);
      if (!stream) co_return unexpected(wrapf(stream.error(), "h2 stream"));
    }
    carrier = *stream;
  } else {
    dialer::Config tc;
    tc.ServerName = cfg->ServerName;
    tc.Profile = profile;
    tc.ALPN = {"h2", "http/1.1"};
    tc.Insecure = cfg->TLS && cfg->TLS->Insecure;
    auto tlsConn =
        co_await dialer::DialWithTimeout(serverDialAddress(cfg->Server), tc, kTlsDialTimeout);
    if (!tlsConn) co_return unexpected(wrapf(tlsConn.error(), "dial server {}", cfg->Server));
    auto raw = co_await carrier::DialRawStream(*tlsConn, cfg->ServerName, "");
    if (!raw) co_return unexpected(wrapf(raw.error(), "raw upgrade"));
    carrier = *raw;
  }

  wire::HandshakePayload payload;
  payload.Timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  payload.Command = command;
  payload.AddrType = addrType;
  payload.Addr = std::move(destAddr);
  payload.Port = destPort;
  auto hs = wire::EncodeHandshake(uuid, payload);
  if (!hs) {
    carrier->close();
    co_return unexpected(wrapf(hs.error(), "encode handshake"));
  }
  auto w = co_await carrier->write(hs->packet);
  if (w.err) {
    carrier->close();
    co_return unexpected(wrapf(*w.err, "send handshake"));
  }

  Bytes resp(kResponseBufSize);
  carrier->setReadDeadline(net::deadlineAfter(timings.responseTimeout));
  auto r = co_await carrier->read(resp);
  carrier->setReadDeadline(net::kNoDeadline);
  if (r.err || r.n < wire::responseHashLen) {
    carrier->close();
    co_return unexpected(errorf("server response invalid (n={}, err={})", r.n, describe(r.err)));
  }
  const wire::ResponseHash expected = wire::ComputeResponseHash(uuid, hs->salt);
  if (!responseHashMatches(std::span(resp).first(r.n), expected)) {
    carrier->close();
    co_return unexpected(Error("server auth failed — possible MITM or wrong server"));
  }

  wire::ObfsOptions options;
  // The server's first frames may have come in the same read as the hash.
  options.initialBytes.assign(resp.begin() + wire::responseHashLen, resp.begin() + r.n);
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
