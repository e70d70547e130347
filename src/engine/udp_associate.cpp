#include <map>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "net/loop.hpp"
#include "net/tcp_conn.hpp"
#include "wire/udp_frame.hpp"
#include "engine/socks5.hpp"
#include "engine/engine.hpp"

namespace vestral::engine {

namespace {

using asio::ip::udp;

constexpr std::size_t kReceiveBufSize = 65557;

// Sessions live on the loop, so the fields need no lock of their own.
struct udpSession {
  net::ConnPtr vpnConn;
  std::string destAddr;
  std::chrono::steady_clock::time_point lastUsed;
  std::shared_ptr<udp::socket> clientUDP;
  udp::endpoint clientSrc;
};
using SessionPtr = std::shared_ptr<udpSession>;

struct udpSessionMap {
  std::map<std::string, SessionPtr> sessions;

  SessionPtr get(const std::string& key) const {
    auto it = sessions.find(key);
    return it == sessions.end() ? nullptr : it->second;
  }
  void set(const std::string& key, SessionPtr s) { sessions[key] = std::move(s); }
  void remove(const std::string& key) { sessions.erase(key); }
  // Only the session that is still the entry: a replacement made after a write failure stays.
  void removeIf(const std::string& key, const SessionPtr& s) {
    auto it = sessions.find(key);
    if (it != sessions.end() && it->second == s) sessions.erase(it);
  }
  void closeAll() {
    for (auto& [key, s] : sessions) {
      if (s->vpnConn) s->vpnConn->close();
    }
    sessions.clear();
  }
};
std::shared_ptr<udpSessionMap> newUDPSessionMap() {
  return std::make_shared<udpSessionMap>();
}

// Reads exactly buf.size() bytes; a stream may deliver empty reads on the way.
asio::awaitable<std::optional<Error>> readFull(net::Conn& c, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await c.read(buf.subspan(got));
    got += r.n;
    if (r.err && got < buf.size()) co_return r.err;
  }
  co_return std::nullopt;
}

asio::awaitable<void> reverseTask(SessionPtr s, std::shared_ptr<udpSessionMap> map, std::string key,
                                  udp::endpoint src, std::uint8_t atyp, std::string host,
                                  std::uint16_t port, std::chrono::milliseconds inactivity) {
  const net::ConnPtr stream = s->vpnConn;
  const Bytes header = buildUDPHeader(atyp, host, port);
  Bytes payload(wire::kMaxUdpPayload);
  for (;;) {
    std::array<std::uint8_t, wire::kUdpFrameHeaderLen> lenBuf;
    stream->setReadDeadline(net::deadlineAfter(inactivity));
    if (auto err = co_await readFull(*stream, lenBuf)) {
      if (err->isTimeout()) logger.Info("udp associate: session {} inactivity timeout", key);
      break;
    }
    const std::size_t pktLen = wire::udpFrameLength(lenBuf);
    if (!wire::validUdpFrameLength(pktLen)) {
      logger.Error("udp associate: invalid pktLen={} from vpn, closing session", pktLen);
      break;
    }
    if (co_await readFull(*stream, std::span(payload).first(pktLen))) break;
    std::array<asio::const_buffer, 2> parts{asio::buffer(header),
                                            asio::buffer(payload.data(), pktLen)};
    co_await s->clientUDP->async_send_to(parts, src, net::kAsTuple);
    s->lastUsed = std::chrono::steady_clock::now();
  }
  stream->close();
  map->removeIf(key, s);
}

asio::awaitable<void> watchControl(net::ConnPtr control, std::shared_ptr<bool> controlDone,
                                   std::chrono::milliseconds poll) {
  std::array<std::uint8_t, 64> buf;
  for (;;) {
    control->setReadDeadline(net::deadlineAfter(poll));
    auto r = co_await control->read(buf);
    if (r.err && !r.err->isTimeout()) break;
  }
  *controlDone = true;
}

}  // namespace

asio::awaitable<void> Engine::handleUDPAssociate(net::ConnPtr clientConn) {
  const Timings& timings = settings_.timings;
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto sock = std::make_shared<udp::socket>(ex);
  asio::error_code ec;
  sock->open(udp::v4(), ec);
  if (!ec) sock->bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (ec) {
    logger.Error("udp associate: listen udp: {}", net::systemMessage(ec));
    co_await clientConn->write(buildReply(kRepGeneralFailure));
    co_return;
  }
  const std::uint16_t relayPort = sock->local_endpoint().port();
  logger.Info("udp associate: listening on 127.0.0.1:{}", relayPort);
  auto w = co_await clientConn->write(buildReply(kRepSucceeded, {127, 0, 0, 1}, relayPort));
  if (w.err) {
    logger.Error("udp associate: send reply: {}", *w.err);
    sock->close(ec);
    co_return;
  }

  auto sessions = newUDPSessionMap();
  auto controlDone = std::make_shared<bool>(false);
  asio::co_spawn(ex, watchControl(clientConn, controlDone, timings.udpControlPoll), asio::detached);

  Bytes buf(kReceiveBufSize);
  asio::steady_timer timer(ex);
  for (;;) {
    if (*controlDone) {
      logger.Info("udp associate: TCP control closed, shutting down");
      break;
    }
    udp::endpoint src;
    timer.expires_after(timings.udpReceivePoll);
    auto res = co_await (sock->async_receive_from(asio::buffer(buf), src, net::kAsTuple) ||
                         timer.async_wait(net::kAsTuple));
    if (res.index() == 1) {
      if (*controlDone) break;
      continue;
    }
    auto [rec, n] = std::get<0>(res);
    if (rec) {
      logger.Error("udp associate: read: {}", net::systemMessage(rec));
      break;
    }
    const SocksDatagram d = parseDatagram(std::span(buf).first(n));
    switch (d.verdict) {
      case DatagramVerdict::kTooShort:
        continue;
      case DatagramVerdict::kFragmented:
        logger.Info("udp associate: dropping fragmented datagram (FRAG={})", d.frag);
        continue;
      case DatagramVerdict::kBadAddressType:
        logger.Info("udp associate: unknown ATYP=0x{:02x}, dropping", d.atyp);
        continue;
      case DatagramVerdict::kOk:
        break;
    }
    const std::string host = d.dest.host();
    const std::string key = fmt::format("{}:{}", host, d.dest.port);
    Bytes frame = wire::encodeUdpFrame(d.data);

    SessionPtr s = sessions->get(key);
    if (!s) {
      auto dial =
          co_await DialServer(d.dest.tunnelType, d.dest.addr, d.dest.port, wire::kCommandUdp);
      if (!dial) {
        logger.Error("udp associate: dial vpn for {}: {}", key, dial.error());
        continue;
      }
      s = std::make_shared<udpSession>();
      s->vpnConn = dial->obfsConn;
      s->destAddr = key;
      s->lastUsed = std::chrono::steady_clock::now();
      s->clientUDP = sock;
      s->clientSrc = src;
      sessions->set(key, s);
      asio::co_spawn(
          ex, reverseTask(s, sessions, key, src, d.atyp, host, d.dest.port, timings.udpInactivity),
          asio::detached);
    }
    if (net::ConnPtr stream = s->vpnConn) {
      stream->setWriteDeadline(net::deadlineAfter(timings.udpWriteTimeout));
      auto fw = co_await stream->write(frame);
      if (fw.err) {
        logger.Error("udp associate: write to vpn stream for {}: {}", key, *fw.err);
        stream->close();
        s->vpnConn = nullptr;
        sessions->removeIf(key, s);
        continue;
      }
      s->lastUsed = std::chrono::steady_clock::now();
    }
  }
  sessions->closeAll();
  sock->close(ec);
}

}  // namespace vestral::engine
