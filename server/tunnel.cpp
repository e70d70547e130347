#include "tunnel.hpp"

#include <array>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "core/random.hpp"
#include "destination.hpp"
#include "http1.hpp"
#include "net/address.hpp"
#include "net/loop.hpp"
#include "net/tcp_conn.hpp"
#include "wire/address.hpp"
#include "wire/obfs_conn.hpp"
#include "wire/relay_copy.hpp"
#include "wire/udp_frame.hpp"

namespace vestral::server {
namespace {

using namespace asio::experimental::awaitable_operators;

// Wall-clock seconds since the Unix epoch, the time the handshake decoder is given with each
// decode.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Log label such as "tcp example.com:443"; a command other than TCP or UDP shows as "?", and a
// host that failed destinationHost shows as "<bad address>".
std::string describeDestination(const wire::HandshakePayload& p,
                                const std::optional<std::string>& host) {
  const char* kind = p.Command == wire::kCommandTcp   ? "tcp"
                     : p.Command == wire::kCommandUdp ? "udp"
                                                      : "?";
  return fmt::format("{} {}", kind,
                     host ? net::joinHostPort(*host, std::to_string(p.Port)) : "<bad address>");
}

// Picks the byte form of the address family so isPrivateAddress sees 4 bytes for IPv4 and 16 for
// IPv6.
bool privateAddress(const asio::ip::address& a) {
  if (a.is_v4()) return isPrivateAddress(a.to_v4().to_bytes());
  return isPrivateAddress(a.to_v6().to_bytes());
}

// The addresses of the destination that users may reach. The caller connects to exactly these,
// so a name cannot resolve to something else between the check and the connect. Errors are
// for the debug log.
template <class Protocol>
asio::awaitable<Result<std::vector<typename Protocol::endpoint>>> reachableEndpoints(
    const TunnelEnv& env, const std::string& host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  // An address needs no resolver: asio's would hand it to a thread of its own and back, two
  // wake-ups on every tunnel's way to its first byte.
  asio::error_code literalError;
  // A literal address is checked and returned as the single endpoint; only when parsing fails is
  // the text treated as a name.
  if (const auto literal = asio::ip::make_address(host, literalError); !literalError) {
    if (!env.cfg->allowPrivateDestinations && privateAddress(literal)) {
      co_return unexpected(
          errorf("refused: {} is in a private or loopback range", literal.to_string()));
    }
    co_return std::vector<typename Protocol::endpoint>{typename Protocol::endpoint(literal, port)};
  }
  typename Protocol::resolver resolver(ex);
  // The port goes in as a service string, so the resolver fills it into every endpoint it returns.
  auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), net::kAsTuple);
  if (ec) co_return unexpected(errorf("resolve {}: {}", host, net::systemMessage(ec)));
  std::vector<typename Protocol::endpoint> out;
  std::size_t refused = 0;
  for (const auto& r : results) {
    if (!env.cfg->allowPrivateDestinations && privateAddress(r.endpoint().address())) {
      ++refused;
      continue;
    }
    out.push_back(r.endpoint());
  }
  // The message names the first resolved address, which may not be the only refused one.
  if (out.empty() && refused > 0) {
    co_return unexpected(errorf("refused: {} is in a private or loopback range",
                                results.begin()->endpoint().address().to_string()));
  }
  if (out.empty()) co_return unexpected(errorf("resolve {}: no address", host));
  co_return out;
}

asio::awaitable<void> serveUdp(const TunnelEnv& env, wire::ObfsConn& stream,
                               const std::string& host, std::uint16_t port,
                               const std::string& who) {
  auto ex = co_await asio::this_coro::executor;
  auto endpoints = co_await reachableEndpoints<asio::ip::udp>(env, host, port);
  if (!endpoints) {
    // Where users go is theirs: failures are logged only at debug, like successes.
    env.log->log(log::LevelDebug, "{}: {}", who, endpoints.error());
    co_return;
  }
  // Only the first reachable address is used. The socket is connected to it, so sends need no
  // address and only datagrams from that endpoint are received.
  const auto ep = endpoints->front();
  asio::ip::udp::socket sock(ex);
  asio::error_code ec;
  sock.open(ep.protocol(), ec);
  if (!ec) sock.connect(ep, ec);
  if (ec) {
    env.log->log(log::LevelDebug, "{}: udp socket to {}: {}", who, host, net::systemMessage(ec));
    co_return;
  }

  auto last = std::chrono::steady_clock::now();
  asio::steady_timer watchTimer(ex);
  // Counts the two relay coroutines still running; each calls finished once, and the last one
  // cancels the timer so watch wakes and returns.
  int running = 2;
  const auto finished = [&] {
    if (--running == 0) watchTimer.cancel();
  };

  auto up = [&]() -> asio::awaitable<void> {
    // Room for a frame header plus the largest possible datagram, so one stream read can hold a
    // whole frame.
    Bytes buf(wire::kUdpFrameHeaderLen + 65536);
    wire::DatagramFramer framer;
    for (;;) {
      auto r = co_await stream.read(buf);
      if (r.n > 0) {
        // The framer joins partial frames across reads; the inner loop sends every datagram
        // completed so far and keeps the rest for the next read.
        framer.feed(std::span(buf).first(r.n));
        while (auto d = framer.next()) {
          // The send's error is not checked; the loop ends only when the stream read fails, and
          // the socket is closed after it.
          co_await sock.async_send(asio::buffer(d->data(), d->size()), net::kAsTuple);
          last = std::chrono::steady_clock::now();
        }
      }
      if (!r.ok()) break;
    }
    asio::error_code ignored;
    sock.close(ignored);
    finished();
  };
  auto down = [&]() -> asio::awaitable<void> {
    // The datagram is received right behind room for its frame header: one write, no copy.
    Bytes frame(wire::kUdpFrameHeaderLen + 65536);
    // header and payload view the same buffer back to back, so the frame is complete once the
    // header is filled in.
    const auto header = std::span(frame).first<wire::kUdpFrameHeaderLen>();
    const auto payload = std::span(frame).subspan(wire::kUdpFrameHeaderLen);
    for (;;) {
      auto [rec2, n] =
          co_await sock.async_receive(asio::buffer(payload.data(), payload.size()), net::kAsTuple);
      if (rec2 == asio::error::connection_refused)
        continue;  // an ICMP error for an earlier datagram
      if (rec2) break;
      // A frame the client refuses would end its session; such a datagram is dropped instead.
      if (!wire::validUdpFrameLength(n)) continue;
      wire::putUdpFrameHeader(header, n);
      // Writes the header and exactly n payload bytes; a failed write ends this direction and
      // closes the stream, which also ends up's read loop.
      auto w = co_await stream.write(std::span(frame).first(wire::kUdpFrameHeaderLen + n));
      if (!w.ok()) break;
      last = std::chrono::steady_clock::now();
    }
    stream.close();
    finished();
  };
  auto watch = [&]() -> asio::awaitable<void> {
    while (running > 0) {
      // Activity in either direction moves last, so the timer is re-armed for udpIdle after the
      // most recent datagram rather than after the previous wake-up.
      watchTimer.expires_at(last + env.udpIdle);
      co_await watchTimer.async_wait(net::kAsTuple);
      // Waking early, because finished cancelled the timer or last moved, is not idle; closing
      // both ends makes up and down leave their loops.
      if (running > 0 && std::chrono::steady_clock::now() - last >= env.udpIdle) {
        env.log->log(log::LevelDebug, "{}: idle, closing", who);
        asio::error_code ignored;
        sock.close(ignored);
        stream.close();
        break;
      }
    }
  };
  // Runs both directions and the watch together and returns only when all three have finished,
  // which keeps sock, the timer and the lambdas' captures alive.
  co_await (up() && down() && watch());
}

// Connects to the first reachable address of the destination that answers.
asio::awaitable<Result<std::shared_ptr<net::TcpConn>>> dialDestination(const TunnelEnv& env,
                                                                       const std::string& host,
                                                                       std::uint16_t port) {
  auto endpoints = co_await reachableEndpoints<asio::ip::tcp>(env, host, port);
  if (!endpoints) co_return unexpected(endpoints.error());
  net::DialOptions dial;
  // A single deadline covers every address tried, not one per attempt.
  dial.deadline = net::deadlineAfter(env.dialTimeout);
  Result<std::shared_ptr<net::TcpConn>> dest = unexpected(Error("no address"));
  for (const auto& ep : *endpoints) {
    dest = co_await net::dialTcp(ep.address().to_string(), ep.port(), dial);
    // Stops at the first success, or at a timeout, since the shared deadline has then passed for
    // the remaining addresses too; other failures move on to the next address.
    if (dest || dest.error().isTimeout()) break;
  }
  co_return dest;
}

}  // namespace

// Checked here so that a name holding controls, spaces or non-ASCII bytes is never resolved or
// logged. Example: "a b.com" has a space (0x20) and gives no value.
std::optional<std::string> destinationHost(const wire::HandshakePayload& p) {
  if (p.AddrType == wire::kAddrDomain) {
    if (p.Addr.empty()) return std::nullopt;
    for (std::uint8_t c : p.Addr) {
      if (c <= ' ' || c >= 0x7f) return std::nullopt;
    }
  }
  // Address types other than domains are checked only by wire::hostText.
  return wire::hostText(p.AddrType, p.Addr);
}

namespace {

// Decodes what is buffered; a decoded packet is accepted only once.
wire::HandshakeDecoder::State decodeInto(const TunnelEnv& env, wire::HandshakeDecoder& decoder,
                                         HandshakeRead& out) {
  auto o = decoder.decode(out.buffered, unixNow());
  if (o.state == wire::HandshakeDecoder::State::kAccepted) {
    // An accepted packet whose replay key the cache already holds is turned into a rejection, so a
    // second copy of a valid handshake never opens a tunnel.
    if (!env.replay->checkAndInsert(o.accepted.replayKey)) {
      out.reason = fmt::format("replayed handshake (user #{})", o.accepted.user);
      return wire::HandshakeDecoder::State::kRejected;
    }
    out.accepted = std::move(o.accepted);
  } else {
    out.reason = std::move(o.reason);
  }
  return o.state;
}

}  // namespace

HandshakeRead decideHandshake(const TunnelEnv& env, Bytes buffered) {
  HandshakeRead out;
  out.buffered = std::move(buffered);
  wire::HandshakeDecoder decoder(env.cfg->users);
  // No further reads happen here, so an incomplete packet counts as a failure with accepted unset.
  if (decodeInto(env, decoder, out) == wire::HandshakeDecoder::State::kNeedMore)
    out.reason = fmt::format("not a whole handshake ({} bytes)", out.buffered.size());
  return out;
}

asio::awaitable<HandshakeRead> readHandshake(const TunnelEnv& env, net::Conn& carrier,
                                             Bytes buffered, std::function<bool()> maySearch) {
  HandshakeRead out;
  out.buffered = std::move(buffered);
  wire::HandshakeDecoder decoder(env.cfg->users);
  // One deadline for the whole handshake, however many reads it takes; every exit clears it so the
  // tunnel's later reads are not bound by it.
  carrier.setReadDeadline(net::deadlineAfter(env.handshakeTimeout));
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    // The check runs only once there are bytes to search, so an empty buffer always waits for a
    // first read.
    if (!out.buffered.empty() && maySearch && !maySearch()) {
      carrier.setReadDeadline(net::kNoDeadline);
      out.reason = "not searched after too many failed handshakes";
      co_return out;
    }
    if (!out.buffered.empty() &&
        decodeInto(env, decoder, out) != wire::HandshakeDecoder::State::kNeedMore) {
      carrier.setReadDeadline(net::kNoDeadline);
      co_return out;
    }
    auto r = co_await carrier.read(buf);
    // Bytes from a read that also failed are kept, and the next pass decodes them before the loop
    // reads again.
    out.buffered.insert(out.buffered.end(), buf.begin(),
                        buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    // Only a failed read that brought no bytes ends the wait; the reason tells a silent peer
    // (timeout) from one that went away.
    if (!r.ok() && r.n == 0) {
      carrier.setReadDeadline(net::kNoDeadline);
      out.carrierEnded = true;
      out.reason =
          r.err->isTimeout()
              ? fmt::format("no handshake within {} s ({} bytes)", env.handshakeTimeout.count(),
                            out.buffered.size())
              : fmt::format("ended before a handshake ({} bytes): {}", out.buffered.size(), *r.err);
      co_return out;
    }
  }
}

asio::awaitable<void> runTunnel(const TunnelEnv& env, net::ConnPtr carrier,
                                wire::AcceptedHandshake hs, Bytes leftover, std::string peer) {
  const auto& uuid = env.cfg->users[hs.user];
  const auto host = destinationHost(hs.payload);
  const std::string who =
      fmt::format("{} user #{} {}", peer, hs.user, describeDestination(hs.payload, host));
  const bool known =
      hs.payload.Command == wire::kCommandTcp || hs.payload.Command == wire::kCommandUdp;
  // A refused destination closes the carrier at once, with no response hash written.
  if (!host || !known || hs.payload.Port == 0) {
    env.log->Warn("{}: refused (command {}, address type {})", who, hs.payload.Command,
                  hs.payload.AddrType);
    carrier->close();
    co_return;
  }
  const auto hash = wire::ComputeResponseHash(uuid, hs.salt);
  if (auto w = co_await carrier->write(hash); !w.ok()) {
    carrier->close();
    co_return;
  }
  wire::ObfsOptions options;
  // Bytes that came after the handshake packet are handed to the stream as its first input, so
  // none are lost.
  options.initialBytes = std::move(leftover);
  auto stream = wire::NewObfsConn(carrier, uuid, hs.salt, std::move(options));
  if (!stream) {
    env.log->Error("{}: obfs conn: {}", who, stream.error());
    carrier->close();
    co_return;
  }
  // Counted only once the stream exists, so refused destinations and failed stream setups are not
  // counted.
  if (env.tunnels != nullptr) env.tunnels->fetch_add(1, std::memory_order_relaxed);
  env.log->log(log::LevelDebug, "{}: open", who);
  auto& obfsConn = **stream;

  if (hs.payload.Command == wire::kCommandTcp) {
    auto dest = co_await dialDestination(env, *host, hs.payload.Port);
    if (!dest) {
      env.log->log(log::LevelDebug, "{}: {}", who, dest.error());
      obfsConn.close();
      co_return;
    }
    // Relays until both directions end or stay idle for kTunnelIdle, then closes the destination;
    // the stream is closed after this branch on both paths.
    co_await wire::copyBothWays(obfsConn, **dest, wire::kTunnelIdle);
    (*dest)->close();
  } else {
    co_await serveUdp(env, obfsConn, *host, hs.payload.Port, who);
  }
  obfsConn.close();
  env.log->log(log::LevelDebug, "{}: closed", who);
}

asio::awaitable<void> holdAndClose(const TunnelEnv& env, net::ConnPtr carrier) {
  // holdMin and holdMax counts are taken as milliseconds for the hold.
  const auto ms = randomInt(static_cast<int>(env.cfg->holdMin.count()),
                            static_cast<int>(env.cfg->holdMax.count()));
  carrier->setReadDeadline(net::deadlineAfter(std::chrono::milliseconds(ms)));
  std::array<std::uint8_t, 4096> sink{};
  for (;;) {
    // Reads and discards until the deadline passes or the peer ends, whichever is first, then
    // closes.
    auto r = co_await carrier->read(sink);
    if (!r.ok()) break;
  }
  carrier->close();
}

}  // namespace vestral::server
