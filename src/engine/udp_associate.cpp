#include <deque>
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
// Datagrams held for a destination while its tunnel is being dialed; later ones are dropped.
constexpr std::size_t kMaxQueuedDatagrams = 64;
constexpr std::size_t kMaxQueuedBytes = 256 * 1024;
// How long a destination whose dial failed is not dialed again: its datagrams are dropped.
constexpr auto kFailedDialMemory = std::chrono::seconds(5);

// Sessions live on the loop, so the fields need no lock of their own.
struct udpSession {
  net::ConnPtr vpnConn;  // empty while dialing and after a write failure
  std::string destAddr;
  std::chrono::steady_clock::time_point lastUsed;
  std::shared_ptr<udp::socket> clientUDP;
  udp::endpoint clientSrc;
  // Until the dial has succeeded and what it held is written, datagrams wait here, in order.
  bool dialing = true;
  std::deque<Bytes> queued;
  std::size_t queuedBytes = 0;

  // False when the queue is full and the frame is dropped.
  bool enqueue(Bytes frame) {
    if (queued.size() >= kMaxQueuedDatagrams || queuedBytes + frame.size() > kMaxQueuedBytes)
      return false;
    queuedBytes += frame.size();
    queued.push_back(std::move(frame));
    return true;
  }
  Bytes dequeue() {
    Bytes frame = std::move(queued.front());
    queued.pop_front();
    queuedBytes -= frame.size();
    return frame;
  }
};
using SessionPtr = std::shared_ptr<udpSession>;

struct udpSessionMap {
  using Clock = std::chrono::steady_clock;
  std::map<std::string, SessionPtr> sessions;
  std::map<std::string, Clock::time_point> failedUntil;
  bool closed = false;  // the association has ended: dials that finish now are undone

  SessionPtr get(const std::string& key) const {
    auto it = sessions.find(key);
    return it == sessions.end() ? nullptr : it->second;
  }
  void set(const std::string& key, SessionPtr s) { sessions[key] = std::move(s); }
  // Only the session that is still the entry: a replacement made after a write failure stays.
  void removeIf(const std::string& key, const SessionPtr& s) {
    auto it = sessions.find(key);
    if (it != sessions.end() && it->second == s) sessions.erase(it);
  }
  void rememberFailure(const std::string& key, Clock::time_point now) {
    std::erase_if(failedUntil, [now](const auto& entry) { return entry.second <= now; });
    failedUntil[key] = now + kFailedDialMemory;
  }
  bool recentlyFailed(const std::string& key, Clock::time_point now) const {
    auto it = failedUntil.find(key);
    return it != failedUntil.end() && now < it->second;
  }
  void closeAll() {
    closed = true;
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

// One frame to the session's stream. A failed write closes the stream and ends the session.
asio::awaitable<bool> sendFrame(const SessionPtr& s, udpSessionMap& map, const std::string& key,
                                ByteView frame, std::chrono::milliseconds timeout) {
  const net::ConnPtr stream = s->vpnConn;
  if (!stream) co_return false;
  stream->setWriteDeadline(net::deadlineAfter(timeout));
  auto w = co_await stream->write(frame);
  if (w.err) {
    if (!map.closed) logger.Error("udp associate: write to vpn stream for {}: {}", key, *w.err);
    stream->close();
    s->vpnConn = nullptr;
    map.removeIf(key, s);
    co_return false;
  }
  s->lastUsed = std::chrono::steady_clock::now();
  co_return true;
}

// The destination of a session being opened, as the first datagram named it.
struct SessionDestination {
  std::string key;
  std::uint8_t atyp = 0;
  std::uint8_t tunnelType = 0;
  Bytes addr;
  std::string host;
  std::uint16_t port = 0;
};

// Dials the session's tunnel beside the receive loop, so that a slow or silent server holds up
// only this destination; then writes what queued meanwhile and lets the loop write directly.
asio::awaitable<void> openSession(Engine& engine, SessionPtr s, std::shared_ptr<udpSessionMap> map,
                                  SessionDestination dest) {
  const Timings& timings = engine.timings();
  auto dial = co_await engine.DialServer(dest.tunnelType, dest.addr, dest.port, wire::kCommandUdp);
  if (map->closed) {
    if (dial) dial->obfsConn->close();
    co_return;
  }
  if (!dial) {
    logger.Error("udp associate: dial vpn for {}: {}", dest.key, dial.error());
    map->removeIf(dest.key, s);
    map->rememberFailure(dest.key, std::chrono::steady_clock::now());
    co_return;
  }
  s->vpnConn = dial->obfsConn;
  s->lastUsed = std::chrono::steady_clock::now();
  asio::co_spawn(co_await asio::this_coro::executor,
                 reverseTask(s, map, dest.key, s->clientSrc, dest.atyp, dest.host, dest.port,
                             timings.udpInactivity),
                 asio::detached);
  // More may queue while these are written; the loop writes itself only once the queue is empty.
  while (!s->queued.empty()) {
    const Bytes frame = s->dequeue();
    if (!co_await sendFrame(s, *map, dest.key, frame, timings.udpWriteTimeout)) co_return;
  }
  s->dialing = false;
}

asio::awaitable<void> watchControl(net::ConnPtr control, std::shared_ptr<bool> controlDone,
                                   std::shared_ptr<udp::socket> sock,
                                   std::chrono::milliseconds poll) {
  std::array<std::uint8_t, 64> buf;
  for (;;) {
    control->setReadDeadline(net::deadlineAfter(poll));
    auto r = co_await control->read(buf);
    if (r.err && !r.err->isTimeout()) break;
  }
  *controlDone = true;
  // Wakes the receive loop at once instead of at its next poll.
  asio::error_code ignored;
  sock->cancel(ignored);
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
  asio::co_spawn(ex, watchControl(clientConn, controlDone, sock, timings.udpControlPoll),
                 asio::detached);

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
    if (rec == asio::error::operation_aborted && *controlDone) continue;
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
    if (sessions->recentlyFailed(key, std::chrono::steady_clock::now())) continue;
    Bytes frame = wire::encodeUdpFrame(d.data);

    SessionPtr s = sessions->get(key);
    if (!s) {
      s = std::make_shared<udpSession>();
      s->destAddr = key;
      s->lastUsed = std::chrono::steady_clock::now();
      s->clientUDP = sock;
      s->clientSrc = src;
      sessions->set(key, s);
      asio::co_spawn(ex,
                     openSession(*this, s, sessions,
                                 SessionDestination{key, d.atyp, d.dest.tunnelType, d.dest.addr,
                                                    host, d.dest.port}),
                     asio::detached);
    }
    if (s->dialing) {
      s->enqueue(std::move(frame));
      continue;
    }
    co_await sendFrame(s, *sessions, key, frame, timings.udpWriteTimeout);
  }
  sessions->closeAll();
  sock->close(ec);
}

}  // namespace vestral::engine
