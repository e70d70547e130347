#include <array>

#include <asio/experimental/awaitable_operators.hpp>

#include "net/loop.hpp"
#include "wire/relay_copy.hpp"
#include "engine/socks5.hpp"
#include "engine/engine.hpp"

namespace vestral::engine {

namespace {

asio::awaitable<std::optional<Error>> copyDirection(net::ConnPtr src, net::ConnPtr dst) {
  std::optional<Error> result = co_await wire::copyStream(*src, *dst);
  if (dst->supportsCloseWrite()) co_await dst->closeWrite();
  dst->setReadDeadline(net::deadlineAfter(timings.relayLinger));
  co_return result;
}

std::string hostOf(const SocksAddress& a) {
  return a.host();
}

}  // namespace

asio::awaitable<void> Relay(net::ConnPtr a, net::ConnPtr b) {
  using namespace asio::experimental::awaitable_operators;
  co_await (copyDirection(a, b) && copyDirection(b, a));
}

asio::awaitable<void> HandleSOCKS5(net::ConnPtr client, ConfigPtr cfg, auth::UUID uuid,
                                   Profile profile) {
  {
    std::lock_guard lock(instance.mu);
    if (instance.stats) client = instance.stats->WrapConn(client);
  }
  struct Closer {
    net::ConnPtr& c;
    ~Closer() { c->close(); }
  } closer{client};

  std::array<std::uint8_t, kSocksBufSize> buf;
  auto g = co_await client->read(buf);
  if (g.err || !validGreeting(std::span(buf).first(g.n))) co_return;
  static constexpr std::array<std::uint8_t, 2> kNoAuth{0x05, 0x00};
  co_await client->write(kNoAuth);

  auto rq = co_await client->read(buf);
  if (rq.err) co_return;
  const SocksRequest req = parseRequest(std::span(buf).first(rq.n));
  switch (req.verdict) {
    case RequestVerdict::kTooShort:
      co_return;
    case RequestVerdict::kUdpAssociate:
      co_await handleUDPAssociate(client, cfg, uuid, profile);
      co_return;
    case RequestVerdict::kBadCommand:
      co_await client->write(buildReply(kRepCommandNotSupported));
      co_return;
    case RequestVerdict::kBadAddressType:
      co_await client->write(buildReply(kRepAddressNotSupported));
      co_return;
    case RequestVerdict::kConnect:
      break;
  }

  std::shared_ptr<wire::ObfsConn> tunnel;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto d = co_await DialServer(cfg, uuid, profile, req.dest.tunnelType, req.dest.addr,
                                 req.dest.port, wire::kCommandTcp);
    if (d) {
      tunnel = d->obfsConn;
      break;
    }
    if (attempt < 3) {
      logger.Warn("dial server attempt {} failed ({}), retrying...", attempt, d.error());
      co_await net::sleepFor(timings.dialRetryWait);
    } else {
      logger.Error("dial server: {}", d.error());
      co_await client->write(buildReply(kRepRefused));
      co_return;
    }
  }
  struct TunnelCloser {
    std::shared_ptr<wire::ObfsConn>& t;
    ~TunnelCloser() { t->close(); }
  } tunnelCloser{tunnel};

  co_await client->write(buildReply(kRepSucceeded));
  logger.Info("proxy: {}:{}", hostOf(req.dest), req.dest.port);
  co_await Relay(client, tunnel);
}

}  // namespace vestral::engine
