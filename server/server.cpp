#include "server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <future>
#include <unordered_map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "gzip.hpp"
#include "h2_server.hpp"
#include "http1.hpp"
#include "limits.hpp"
#include "net/address.hpp"
#include "net/co_sync.hpp"
#include "net/deadline_timer.hpp"
#include "net/listen.hpp"
#include "net/loop.hpp"
#include "net/tcp_conn.hpp"
#include "ssl_conn.hpp"
#include "tunnel.hpp"
#include "wire/carrier_constants.hpp"
#include <fmt/ranges.h>

namespace vestral::server {
namespace {

constexpr std::size_t kFileChunk = 64 * 1024;
// Failed tunnel handshakes one HTTP/2 connection may cost: the salt search is the server's
// dearest work, and a client that has its key does not fail. Later tunnel streams on that
// connection, or from an address over its budget, are refused unsearched (held and closed as
// any refusal).
constexpr int kSearchesAfterFailure = 3;
// How long stop waits for closed connections' coroutines to finish before the loops go.
constexpr auto kStopDrain = std::chrono::seconds(2);

}  // namespace

struct Server::Worker {
  Worker(Server& s, std::size_t index, std::size_t gzipEncoders)
      : server(s), index(index), gzipSlots(gzipEncoders) {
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
  GzipSlots gzipSlots;  // outlives the connections whose encoders hold its slots
  // Connection and tunnel stream coroutines still running. A loop destroyed with some of them
  // suspended frees their frames in any order: a relay's second direction could then outlive the
  // connection it writes to. So stop waits until none is left.
  std::size_t running = 0;
  struct Running {
    Worker& w;
    explicit Running(Worker& worker) : w(worker) { ++w.running; }
    ~Running() { --w.running; }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
  };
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
      asio::error_code aec;
      const auto remote = sock.remote_endpoint(aec);
      if (aec) continue;
      std::string peer = remote.address().to_string();
      const auto verdict = server.limits_->admit(peer);
      if (verdict != ConnectionLimits::Verdict::kAdmitted) {
        // A refused connection costs nothing more than its accept: closed at once.
        server.log_.log(log::LevelDebug, "{}: connection refused: {}", peer,
                        verdict == ConnectionLimits::Verdict::kServerFull      ? "server full"
                        : verdict == ConnectionLimits::Verdict::kAddressFull   ? "address full"
                                                                               : "too many failed handshakes");
        sock.close(aec);
        continue;
      }
      asio::co_spawn(ctx, handle(std::move(sock), std::move(peer)), asio::detached);
    }
  }

  asio::awaitable<void> sweepLoop() {
    for (;;) {
      const bool slept = co_await net::sleepFor(wire::replayCacheSweepInterval);
      if (!slept) break;
      server.replay_.sweep();
      server.limits_->sweep();
    }
  }

  asio::awaitable<void> closeAndDrain(std::chrono::steady_clock::time_point until) {
    for (auto& weak : sessions) {
      if (auto s = weak.lock()) s->shutdown();
    }
    closeAll();
    while (running > 0 && std::chrono::steady_clock::now() < until) {
      co_await net::sleepFor(std::chrono::milliseconds(2));
    }
  }

  void closeAll() {
    asio::error_code ignored;
    acceptor.close(ignored);
    for (auto& [p, weak] : live) {
      if (auto c = weak.lock()) c->close();
    }
  }

  asio::awaitable<void> handle(asio::ip::tcp::socket sock, std::string peer) {
    const Running counted{*this};
    struct Release {
      Server& s;
      const std::string& peer;
      ~Release() { s.limits_->release(peer); }
    } release{server, peer};
    asio::error_code ignored;
    sock.set_option(asio::ip::tcp::no_delay(true), ignored);
    sock.set_option(asio::socket_base::keep_alive(true), ignored);
    auto tcpConn = std::make_shared<net::TcpConn>(std::move(sock));
    live[tcpConn.get()] = tcpConn;
    struct Untrack {
      Worker& w;
      net::Conn* c;
      ~Untrack() { w.live.erase(c); }
    } untrack{*this, tcpConn.get()};

    if (!co_await startsWithTls(*tcpConn)) {
      co_await servePlainHttp(*tcpConn, peer);
      co_return;
    }
    auto tls = std::make_shared<SslConn>(server.tls_, tcpConn, true);
    tls->setDeadline(net::deadlineAfter(server.timeouts_.tlsHandshake));
    if (auto st = co_await tls->handshake(); !st) {
      server.log_.log(log::LevelDebug, "{}: {}", peer, st.error());
      tls->close();
      co_return;
    }
    tls->setDeadline(net::kNoDeadline);

    const bool alpnH2 = tls->alpn() == "h2";
    // Read straight into `first`: a buffer of this frame would stay allocated for as long as
    // the connection lasts, idle tunnels included.
    Bytes first;
    tls->setReadDeadline(net::deadlineAfter(server.timeouts_.firstRequest));
    Carrier carrier = Carrier::kNeedMore;
    while ((carrier = detectCarrier(alpnH2, first)) == Carrier::kNeedMore) {
      const std::size_t have = first.size();
      first.resize(have + 4096);
      auto r = co_await tls->read(std::span(first).subspan(have));
      if (!r.ok()) {
        tls->close();
        co_return;
      }
      first.resize(have + r.n);
    }
    tls->setReadDeadline(net::kNoDeadline);

    if (carrier == Carrier::kHttp2) {
      co_await serveH2(std::move(tls), std::move(first), peer);
      co_return;
    }
    // The tunnel runs here, once serveHttp1's frame (its request reader, its answer) is gone.
    auto tunnel = co_await serveHttp1(tls, std::move(first), peer);
    if (tunnel) {
      co_await runTunnel(env, tls, std::move(tunnel->handshake), std::move(tunnel->leftover),
                         peer);
    }
  }

  // Apart from handle, whose frame every connection keeps for its whole life.
  asio::awaitable<void> serveH2(std::shared_ptr<SslConn> tls, Bytes first, std::string peer) {
    H2Options opts;
    opts.tunnelPath = server.cfg_.h2Path;
    opts.decoy = &server.decoy_;
    opts.firstRequestTimeout = server.timeouts_.firstRequest;
    opts.idleTimeout = server.timeouts_.keepAlive;
    opts.sendTimeout = server.timeouts_.send;
    opts.gzipSlots = &gzipSlots;
    auto failures = std::make_shared<int>(0);  // this connection's failed handshakes
    auto session = std::make_shared<H2Session>(
        tls, opts, [this, peer, failures](std::shared_ptr<H2Stream> s) {
          asio::co_spawn(ctx, h2Tunnel(std::move(s), peer, failures), asio::detached);
        });
    sessions.push_back(session);
    co_await session->run(std::move(first));
    std::erase_if(sessions, [](const auto& w) { return w.expired(); });
  }

  // Waits for the first byte: a TLS handshake record, or something else (plain HTTP, most
  // likely). False too when nothing comes in time; the connection is then closed.
  asio::awaitable<bool> startsWithTls(net::TcpConn& tcp) {
    using namespace asio::experimental::awaitable_operators;
    std::array<std::uint8_t, 1> peek{};
    asio::steady_timer timer(ctx);
    timer.expires_after(server.timeouts_.tlsHandshake);
    auto first = co_await (tcp.socket().async_receive(asio::buffer(peek),
                                                      asio::socket_base::message_peek,
                                                      net::kAsTuple) ||
                           timer.async_wait(net::kAsTuple));
    if (first.index() != 0) co_return true;  // silent: the handshake's deadline ends it
    const auto [ec, n] = std::get<0>(first);
    co_return ec || n == 0 || peek[0] == 0x16 || peek[0] == 0x80;
  }

  // As nginx: the request is read, then answered with its own 400 page, and the connection ends.
  asio::awaitable<void> servePlainHttp(net::TcpConn& tcp, const std::string& peer) {
    RequestReader reader;
    std::array<std::uint8_t, 4096> buf{};
    tcp.setReadDeadline(net::deadlineAfter(server.timeouts_.firstRequest));
    for (;;) {
      auto next = reader.next();
      if (!next || *next) {
        tcp.setReadDeadline(net::kNoDeadline);
        server.log_.log(log::LevelDebug, "{}: plain HTTP on the TLS port", peer);
        const DecoyResponse answer = next ? DecoySite::plainHttpRefusal()
                                          : DecoySite::refusal(next.error().kind);
        co_await writeAnswer(tcp, answer, false, false);
        co_await tcp.closeWrite();
        break;
      }
      auto r = co_await tcp.read(buf);
      if (!r.ok()) break;
      reader.feed(std::span(buf).first(r.n));
    }
    tcp.close();
  }

  asio::awaitable<void> h2Tunnel(std::shared_ptr<H2Stream> stream, std::string peer,
                                 std::shared_ptr<int> failures) {
    const Running counted{*this};
    const std::string who = fmt::format("{} h2 stream {}", peer, stream->id());
    Bytes none;
    auto hs = co_await readHandshake(env, *stream, std::move(none), [&] {
      return *failures < kSearchesAfterFailure && !server.limits_->blocked(peer);
    });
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
    server.limits_->noteFailedHandshake(peer);
    ++*failures;
    co_await holdAndClose(env, stream);
  }

  // Waits, at most the send timeout, until `gzip` may compress.
  asio::awaitable<bool> waitForGzipSlot(GzipEncoder& gzip) {
    if (gzip.ready()) co_return true;
    net::Signal freed(ctx.get_executor());
    gzipSlots.listen(&freed, [](void* key) { static_cast<net::Signal*>(key)->notifyAll(); });
    struct Unlisten {
      GzipSlots& slots;
      void* key;
      ~Unlisten() { slots.unlisten(key); }
    } unlisten{gzipSlots, &freed};
    net::DeadlineTimer deadline(ctx.get_executor());
    deadline.set(net::deadlineAfter(server.timeouts_.send));
    while (!gzip.ready()) {
      if (!deadline.begin()) co_return false;
      co_await freed.wait(deadline);
      deadline.end();
    }
    co_return true;
  }

  // Writes an answer: its head and in-memory body together, a file's body read from disk in
  // chunks (compressed as it goes when the answer is gzip-encoded). A peer that stops reading is
  // dropped after the send timeout.
  // Callers pass a named answer: GCC 12 mishandles temporaries that live across a co_await.
  asio::awaitable<bool> writeAnswer(net::Conn& c, const DecoyResponse& r, bool headOnly,
                                    bool keepAlive, bool bodyOnly = false) {
    const bool compress = r.gzip && !headOnly;
    std::string out = bodyOnly ? std::string() : DecoySite::serializeHead(r, keepAlive, compress);
    std::unique_ptr<GzipEncoder> gzip;
    if (compress) {
      // Nothing is sent before a file's encoder has its slot, so the bytes stay as they are.
      gzip = std::make_unique<GzipEncoder>(r.contentLength,
                                           r.file.empty() ? nullptr : &gzipSlots);
      if (!co_await waitForGzipSlot(*gzip)) co_return false;
      if (r.file.empty()) {
        Bytes packed;
        if (!gzip->feed(asBytes(r.body), true, packed)) co_return false;
        appendChunk(out, packed, true);
      }
    } else if (!headOnly) {
      out += r.body;
    }
    c.setWriteDeadline(net::deadlineAfter(server.timeouts_.send));
    const ByteView head = asBytes(out);
    bool ok = (co_await c.write(head)).ok();
    if (ok && !headOnly && !r.file.empty()) {
      std::ifstream in(r.file, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(r.fileOffset));
      // nginx compresses the file as it reads it, a piece at a time.
      const std::size_t piece = compress ? GzipEncoder::kInputPiece : kFileChunk;
      std::string chunk(piece, '\0');
      std::string framed;
      Bytes packed;
      std::uint64_t left = r.contentLength;
      while (ok && left > 0) {
        const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(left, piece));
        in.read(chunk.data(), want);
        if (in.gcount() != want) {
          ok = false;  // the file shrank: the announced length cannot be kept
          break;
        }
        left -= static_cast<std::uint64_t>(want);
        ByteView send = asBytes(chunk).first(static_cast<std::size_t>(want));
        if (compress) {
          packed.clear();
          framed.clear();
          if (!gzip->feed(send, left == 0, packed)) {
            ok = false;
            break;
          }
          appendChunk(framed, packed, left == 0);
          send = asBytes(framed);
        }
        if (send.empty()) continue;
        c.setWriteDeadline(net::deadlineAfter(server.timeouts_.send));
        ok = (co_await c.write(send)).ok();
      }
    }
    c.setWriteDeadline(net::kNoDeadline);
    co_return ok;
  }

  // A raw carrier tunnel that serveHttp1 accepted: its handshake and the bytes read past it.
  struct RawTunnel {
    wire::AcceptedHandshake handshake;
    Bytes leftover;
  };

  // Serves requests until the connection ends, or until a tunnel handshake follows the first
  // answer: that tunnel is returned for the caller to run.
  asio::awaitable<std::optional<RawTunnel>> serveHttp1(std::shared_ptr<SslConn> tls, Bytes first,
                                                       std::string peer) {
    Bytes buf(16384);
    RequestReader reader;
    reader.feed(first);
    Bytes().swap(first);
    bool firstRequest = true;
    std::string refusedHandshake;  // why the bytes after the cover answer were no handshake
    for (;;) {
      // A connection waits for its first request as long as nginx waits for a header, and
      // between requests as long as its keep-alive lasts.
      tls->setReadDeadline(net::deadlineAfter(firstRequest ? server.timeouts_.firstRequest
                                                           : server.timeouts_.keepAlive));
      std::optional<HttpRequest> req;
      for (;;) {
        auto next = reader.next();
        if (!next) {
          tls->setReadDeadline(net::kNoDeadline);
          if (!refusedHandshake.empty()) {
            server.log_.Warn("{}: handshake refused: {}", peer, refusedHandshake);
            server.limits_->noteFailedHandshake(peer);
          }
          server.log_.log(log::LevelDebug, "{}: bad request: {}", peer, next.error().why);
          const DecoyResponse refusal = DecoySite::refusal(next.error().kind);
          co_await writeAnswer(*tls, refusal, false, false);
          co_await tls->closeWrite();
          tls->close();
          co_return std::nullopt;
        }
        if (*next) {
          req = std::move(**next);
          break;
        }
        auto r = co_await tls->read(buf);
        if (!r.ok()) {
          tls->close();
          co_return std::nullopt;
        }
        reader.feed(std::span(buf).first(r.n));
      }
      tls->setReadDeadline(net::kNoDeadline);
      refusedHandshake.clear();

      // This site takes no uploads: a body that is not read ends the connection.
      const bool keepAlive = req->keepAlive && !req->bodyUnread;
      const DecoyResponse answer =
          server.decoy_.respond({req->method, req->target, req->host, &req->headers,
                                 !req->http09 && req->minorVersion >= 1});
      const bool wrote =
          co_await writeAnswer(*tls, answer, req->method == "HEAD", keepAlive, req->http09);
      if (!wrote || !keepAlive || answer.closeConnection || answer.closeAfter) {
        if (wrote) co_await tls->closeWrite();
        tls->close();
        co_return std::nullopt;
      }
      const bool mayTunnel =
          firstRequest && req->method == "GET" && answer.status == 200 && reader.empty();
      firstRequest = false;
      if (!mayTunnel) continue;

      // The raw carrier's handshake, if any, is the next record.
      tls->setReadDeadline(net::deadlineAfter(server.timeouts_.keepAlive));
      auto r = co_await tls->read(buf);
      tls->setReadDeadline(net::kNoDeadline);
      if (r.n == 0) {
        tls->close();
        co_return std::nullopt;
      }
      auto hs = decideHandshake(env, Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n)));
      if (hs.accepted) {
        Bytes leftover(hs.buffered.begin() + static_cast<std::ptrdiff_t>(hs.accepted->consumed),
                       hs.buffered.end());
        co_return RawTunnel{std::move(*hs.accepted), std::move(leftover)};
      }
      // Not a handshake: the bytes are the next request, however malformed, as for nginx. Only
      // if they are no request either is this a failed handshake.
      refusedHandshake = hs.reason;
      reader.feed(hs.buffered);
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
  if (cfg.idleTimeout) {
    timeouts.keepAlive = *cfg.idleTimeout;
  }
  if (cfg.sendTimeout) timeouts.send = *cfg.sendTimeout;
  std::unique_ptr<Server> s(new Server(std::move(cfg), log, timeouts));
  s->tls_ = std::move(*tls);
  if (auto missing = s->decoy_.missingCoverPaths(); !missing.empty()) {
    return unexpected(errorf("config: \"decoy\": {} lacks {}", s->cfg_.decoy,
                             fmt::join(missing, ", ")));
  }
  if (s->cfg_.h2Path == wire::kH2Path) {
    log.Warn("config: \"h2Path\" is not set: the HTTP/2 tunnel path is {}, which anyone can "
             "guess; set a random one (the URI's path carries it to clients)",
             wire::kH2Path);
  }
  rlimit files{};
  const std::size_t descriptors =
      ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
          ? static_cast<std::size_t>(files.rlim_cur)
          : 1u << 20;
  const std::size_t maxTotal = s->cfg_.maxConnections > 0
                                   ? static_cast<std::size_t>(s->cfg_.maxConnections)
                                   : defaultMaxConnections(descriptors);
  const std::size_t maxPerIP = s->cfg_.maxConnectionsPerIP > 0
                                   ? static_cast<std::size_t>(s->cfg_.maxConnectionsPerIP)
                                   : std::clamp<std::size_t>(maxTotal / 4, 1, 256);
  s->limits_ = std::make_unique<ConnectionLimits>(
      maxTotal, maxPerIP, static_cast<std::size_t>(s->cfg_.maxFailedHandshakesPerMinute));
  std::size_t n = s->cfg_.workers > 0 ? static_cast<std::size_t>(s->cfg_.workers)
                                      : std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  // Compressors' state is bounded for the whole process and shared out among the workers.
  const std::size_t gzipTotal = s->cfg_.maxGzipEncoders > 0
                                    ? static_cast<std::size_t>(s->cfg_.maxGzipEncoders)
                                    : (16u << 20) / GzipSlots::kStateBytes;
  const std::size_t gzipEncoders = std::max<std::size_t>(1, gzipTotal / n);
  for (std::size_t i = 0; i < n; ++i) {
    auto w = std::make_unique<Worker>(*s, i, gzipEncoders);
    if (auto st = w->bind(*ep); !st) return unexpected(st.error());
    // Port 0 picks a free port once; the other workers share it.
    if (i == 0) {
      s->port_ = w->acceptor.local_endpoint().port();
      ep->port(s->port_);
      s->decoy_.setPort(s->port_);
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
  // Every worker closes its connections and waits for them at once; the waiting coroutine also
  // keeps a loop from running out of work before its connections are gone.
  const auto drainUntil = std::chrono::steady_clock::now() + kStopDrain;
  std::vector<std::future<void>> drained;
  for (auto& w : workers_) {
    if (!w->thread.joinable()) continue;
    auto done = std::make_shared<std::promise<void>>();
    drained.push_back(done->get_future());
    asio::co_spawn(w->ctx, w->closeAndDrain(drainUntil),
                   [done](const std::exception_ptr&) { done->set_value(); });
  }
  for (auto& f : drained) f.wait();
  for (auto& w : workers_) {
    w->ctx.stop();
    if (w->thread.joinable()) w->thread.join();
  }
  workers_.clear();
}

}  // namespace vestral::server
