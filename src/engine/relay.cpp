#include <array>
#include <functional>
#include <optional>

#include "engine/engine.hpp"
#include "engine/socks5.hpp"
#include "net/loop.hpp"
#include "wire/relay_copy.hpp"

namespace vestral::engine {

namespace {

// Reads of the negotiation: a greeting and a request fit, with room for first data behind them.
constexpr std::size_t kNegotiationReadSize = 512;
constexpr int kDialAttempts = 3;

// Greeting, method choice and request, each read under the negotiation deadline. Nothing but the
// request's outcome when one was read to its end; the decoder then holds the first data too.
// `greeted` runs once the greeting has been accepted.
asio::awaitable<bool> negotiate(net::Conn& client, Socks5Decoder& decoder,
                                std::chrono::milliseconds deadline,
                                const std::function<void()>& greeted) {
  std::array<std::uint8_t, kNegotiationReadSize> buf;
  bool ended = false;
  client.setReadDeadline(net::deadlineAfter(deadline));
  for (;;) {
    switch (decoder.next()) {
      case Socks5Decoder::Event::kRequest:
        client.setReadDeadline(net::kNoDeadline);
        co_return true;
      case Socks5Decoder::Event::kRefused:
        co_return false;
      case Socks5Decoder::Event::kGreeting:
        greeted();
        // A failed write shows up as the request's read failing.
        co_await client.write(kMethodNoAuth);
        client.setReadDeadline(net::deadlineAfter(deadline));
        continue;
      case Socks5Decoder::Event::kNeedMore:
        break;
    }
    // End of stream, an error or the deadline before the message is complete: no reply.
    if (ended) co_return false;
    auto r = co_await client.read(buf);
    decoder.feed(std::span(buf).first(r.n));
    ended = r.err.has_value();
  }
}

}  // namespace

asio::awaitable<void> Engine::HandleSOCKS5(net::ConnPtr client) {
  client = stats_->WrapConn(client);
  struct Closer {
    net::ConnPtr& c;
    ~Closer() { c->close(); }
  } closer{client};

  // One set-up time for every attempt: a server that accepts and then stays silent gets the
  // client its refusal when the time is up, not once per attempt. It starts with the dial.
  net::Deadline deadline = net::kNoDeadline;
  // An HTTP/2 stream does not depend on the destination: it is opened while the client sends its
  // request, and closed if no CONNECT comes.
  std::shared_ptr<EarlyCarrier> early;
  struct EarlyCloser {
    std::shared_ptr<EarlyCarrier>& early;
    ~EarlyCloser() {
      if (early) early->abandon();
    }
  } earlyCloser{early};
  Socks5Decoder decoder;
  const bool opensEarly = settings_.config.Transport == "h2";
  auto greeted = [&] {
    if (!opensEarly) return;
    deadline = net::deadlineAfter(settings_.timings.tunnelSetup);
    early = openEarly(deadline);
  };
  if (!co_await negotiate(*client, decoder, settings_.timings.socksHandshake, greeted)) co_return;
  const SocksRequest& req = decoder.request();
  switch (req.verdict) {
    case RequestVerdict::kUdpAssociate:
      if (early) early->abandon();
      early.reset();
      co_await handleUDPAssociate(client);
      co_return;
    case RequestVerdict::kBadCommand:
      co_await client->write(buildReply(kRepCommandNotSupported));
      co_return;
    case RequestVerdict::kBadAddressType:
      co_await client->write(buildReply(kRepAddressNotSupported));
      co_return;
    case RequestVerdict::kConnect:
      break;
    case RequestVerdict::kNeedMore:
    case RequestVerdict::kTooLong:
      co_return;
  }

  if (deadline == net::kNoDeadline) deadline = net::deadlineAfter(settings_.timings.tunnelSetup);
  const wire::HandshakePayload payload =
      handshakeRequest(req.dest.tunnelType, req.dest.addr, req.dest.port, wire::kCommandTcp);
  std::shared_ptr<wire::ObfsConn> tunnel;
  for (int attempt = 1;; ++attempt) {
    std::optional<Result<OpenedCarrier>> first;
    if (early) {
      first = co_await takeEarly(*early);
      early.reset();
    }
    auto d = co_await dialServerOver(std::move(first), payload, deadline);
    if (d) {
      tunnel = d->obfsConn;
      break;
    }
    const bool timeLeft = net::Clock::now() + settings_.timings.dialRetryWait < deadline;
    if (attempt == kDialAttempts || !timeLeft) {
      logger.Error("dial server: {}", d.error());
      co_await client->write(buildReply(kRepRefused));
      co_return;
    }
    logger.Warn("dial server attempt {} failed ({}), retrying...", attempt, d.error());
    co_await net::sleepFor(settings_.timings.dialRetryWait);
  }
  // Tracked so that stop() cuts the tunnel as well as the client.
  trackConn(tunnel);
  struct TunnelCloser {
    Engine& engine;
    const net::ConnPtr t;
    ~TunnelCloser() {
      engine.untrackConn(t);
      t->close();
    }
  } tunnelCloser{*this, tunnel};

  co_await client->write(buildReply(kRepSucceeded));
  logger.Info("proxy: {}:{}", req.dest.host(), req.dest.port);
  // What the client sent behind its request goes into the tunnel first.
  if (const ByteView first = decoder.rest(); !first.empty()) {
    if ((co_await tunnel->write(first)).err) co_return;
  }
  co_await wire::copyBothWays(*client, *tunnel, settings_.timings.tunnelIdle);
}

}  // namespace vestral::engine
