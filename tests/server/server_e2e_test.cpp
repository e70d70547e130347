// vestral-server on loopback against a client built from the protocol code: libssl for TLS,
// the raw carrier's DialRawStream, a small nghttp2 client for the HTTP/2 carrier, the handshake
// packet and ObfsConn.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <functional>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "config.hpp"
#include "h2_test_client.hpp"
#include "carrier/raw_stream.hpp"
#include "net/loop.hpp"
#include "net/tcp_conn.hpp"
#include "wire/obfs_conn.hpp"
#include "server.hpp"
#include "ssl_conn.hpp"
#include "support/coro.hpp"

// Declared here so posix_spawn can hand the test's own environment to the child program.
extern char** environ;

namespace vestral::server {
namespace {

namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// kUserText is one of the two users SetUp configures; kStrangerText is not configured, so
// handshakes built with it are refused, and neither text may appear in the server log.
constexpr std::string_view kUserText = "6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b";
constexpr std::string_view kStrangerText = "00112233-4455-6677-8899-aabbccddeeff";

// Whole seconds since the epoch, the default handshake timestamp; the refusal test subtracts 300
// from it to build a stale one.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A failed fill is recorded as a test failure, but the n-byte buffer is still returned.
Bytes randomBytes(std::size_t n) {
  Bytes b(n);
  EXPECT_TRUE(fillRandom(systemRandom(), b));
  return b;
}

// Echo servers on the test's own loop: TCP on 127.0.0.1 and, with the same port, on ::1.
struct Echo {
  // One port number, shared by the IPv4 acceptor and, when it binds, the ::1 acceptor.
  unsigned short tcpPort = 0;
  unsigned short udpPort = 0;
  // Stays false when ::1 cannot be bound on the same port; the IPv6 relay case is then skipped.
  bool haveV6 = false;
};

// Writes back exactly the n bytes each read returned; any error, end of stream included, ends the
// loop and the socket closes when the coroutine finishes.
asio::awaitable<void> echoConn(tcp::socket s) {
  std::array<char, 65536> buf{};
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), net::kAsTuple);
    if (ec) break;
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), net::kAsTuple);
    if (wec) break;
  }
}

// The shared_ptr keeps the acceptor alive after startEcho returns; each connection gets its own
// detached coroutine, so one slow echo never stops accepting.
asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> a) {
  for (;;) {
    auto [ec, s] = co_await a->async_accept(net::kAsTuple);
    if (ec) break;
    asio::co_spawn(a->get_executor(), echoConn(std::move(s)), asio::detached);
  }
}

// 64 KiB covers any UDP payload; every datagram goes back to its sender, and a failed send is
// ignored.
asio::awaitable<void> udpEcho(std::shared_ptr<udp::socket> s) {
  std::array<char, 65536> buf{};
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from, net::kAsTuple);
    if (ec) break;
    co_await s->async_send_to(asio::buffer(buf.data(), n), from, net::kAsTuple);
  }
}

// Binds port 0 so the OS picks the ports, then reuses the IPv4 TCP port for ::1, so a "localhost"
// destination reaches an echo whichever family it resolves to.
Echo startEcho(asio::io_context& ctx) {
  Echo e;
  auto v4 =
      std::make_shared<tcp::acceptor>(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  e.tcpPort = v4->local_endpoint().port();
  asio::co_spawn(ctx, acceptLoop(v4), asio::detached);
  try {
    auto v6 = std::make_shared<tcp::acceptor>(
        ctx, tcp::endpoint(asio::ip::make_address("::1"), e.tcpPort));
    asio::co_spawn(ctx, acceptLoop(v6), asio::detached);
    e.haveV6 = true;
  } catch (const std::exception&) {
  }
  auto u =
      std::make_shared<udp::socket>(ctx, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  e.udpPort = u->local_endpoint().port();
  asio::co_spawn(ctx, udpEcho(u), asio::detached);
  return e;
}

// Named helpers: GCC 12 miscompiles braced string lists inside co_await expressions.
std::vector<std::string> alpnBoth() {
  return {"h2", "http/1.1"};
}
std::vector<std::string> alpnHttp1() {
  return {"http/1.1"};
}
std::vector<std::string> alpnH2() {
  return {"h2"};
}
// A POST to kSyncPath opens an HTTP/2 tunnel; NonTunnelRequestsGetTheDecoySite shows a GET to the
// same path gets a 404.
const std::string kPost = "POST";
const std::string kSyncPath = "/api/v1/sync";

// The default ts is evaluated at each call, so every payload carries the current time unless a
// test passes an explicit one.
wire::HandshakePayload payload(std::uint8_t cmd, std::uint8_t type, Bytes addr, unsigned short port,
                               std::int64_t ts = unixNow()) {
  return {ts, cmd, type, std::move(addr), port};
}

wire::HandshakePayload tcpLoopback(unsigned short port) {
  return payload(wire::kCommandTcp, wire::kAddrIPv4, {127, 0, 0, 1}, port);
}
wire::HandshakePayload udpLoopback(unsigned short port) {
  return payload(wire::kCommandUdp, wire::kAddrIPv4, {127, 0, 0, 1}, port);
}

// Each test gets a fresh server on an ephemeral port, its own echo servers and a client loop
// thread; only the certificate directory is shared by the whole suite.
class ServerE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ =
        new fs::path(fs::temp_directory_path() / fmt::format("vestral-server-test-{}", ::getpid()));
    fs::create_directories(*dir_);
    // A self-signed P-256 certificate with CN=localhost; this needs the openssl command, and any
    // nonzero exit fails the suite setup.
    const std::string cmd = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
        "/CN=localhost "
        "-keyout {0}/key.pem -out {0}/cert.pem >/dev/null 2>&1",
        dir_->string());
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() {
    // Also removes the per-test log files written into the directory.
    fs::remove_all(*dir_);
    delete dir_;
  }

  void SetUp() override {
    // Port 0 lets the server choose; tests reach it through server_->port().
    cfg_.listen = "127.0.0.1:0";
    cfg_.cert = (*dir_ / "cert.pem").string();
    cfg_.key = (*dir_ / "key.pem").string();
    // kUserText is second, index 1, which is the "user #1" the private-destination test expects in
    // the log.
    cfg_.users = {*auth::ParseUUID("11111111-2222-3333-4444-555555555555"), *auth::ParseUUID(kUserText)};
    cfg_.workers = 2;
    cfg_.allowPrivateDestinations = true;  // the destinations are on loopback
    // These hold bounds lie between the 1 s of silence and the 8 s limit that the refusal test
    // checks on the HTTP/2 path.
    cfg_.holdMin = std::chrono::milliseconds(1500);
    cfg_.holdMax = std::chrono::milliseconds(2000);
    logPath_ =
        (*dir_ /
         fmt::format("log-{}.txt", ::testing::UnitTest::GetInstance()->current_test_info()->name()))
            .string();
    // One file per test name, truncated, so logText sees only this test's lines.
    logFd_ = ::open(logPath_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    log_.setFd(logFd_);
    auto s = Server::create(cfg_, log_);
    // Creation fails, for example, when the certificate cannot be loaded; the ASSERT then ends
    // SetUp before start.
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    server_->start();
    // The echo servers run on the client loop, not on the server's workers.
    echo_ = startEcho(client_.context());
  }
  void TearDown() override {
    // server_ is null when a test has already stopped and reset it.
    if (server_) server_->stop();
    ::close(logFd_);
  }

  // Starts the server again with changed settings.
  void restart(const std::function<void(ServerConfig&)>& change) {
    // The old server is stopped before the new one is created; the listen address still has port
    // 0, so the port changes and callers must read server_->port() again.
    server_->stop();
    change(cfg_);
    auto s = Server::create(cfg_, log_);
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    server_->start();
  }

  // Reads the whole file at call time, as written through logFd_ so far.
  std::string logText() const {
    std::ifstream in(logPath_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  template <typename F>
  void run(F&& body) {
    // body is called here to create the coroutine, so its reference captures must still be valid
    // while runOn drives it on the client loop.
    net::runOn(client_.context(), body());
  }

  asio::awaitable<std::shared_ptr<SslConn>> dialTls(std::vector<std::string> alpn) {
    // EXPECT plus a nullptr return is used instead of ASSERT because this is a coroutine; callers
    // check the result with CO_ASSERT_TRUE.
    auto tcpConn = co_await net::dialTcp("127.0.0.1", server_->port());
    EXPECT_TRUE(tcpConn);
    if (!tcpConn) co_return nullptr;
    auto ctx = SslContext::client(std::move(alpn));
    // "localhost" matches the certificate's CN.
    auto tls = std::make_shared<SslConn>(*ctx, *tcpConn, false, "localhost");
    auto st = co_await tls->handshake();
    EXPECT_TRUE(st) << st.error().message();
    co_return st ? tls : nullptr;
  }

  asio::awaitable<net::ConnPtr> rawCarrier() {
    // Both protocols are offered; DialRawStream then performs the raw carrier's opening exchange
    // over the TLS connection, with an empty path.
    auto tls = co_await dialTls(alpnBoth());
    if (!tls) co_return nullptr;
    std::string host = "localhost";
    std::string path;
    auto c = co_await carrier::DialRawStream(tls, host, path);
    EXPECT_TRUE(c) << c.error().message();
    co_return c ? *c : nullptr;
  }

  asio::awaitable<std::shared_ptr<testing::H2TestClient>> h2Client() {
    // Only h2 is offered, and the negotiated protocol is checked before the client session is
    // started.
    auto tls = co_await dialTls(alpnH2());
    if (!tls) co_return nullptr;
    EXPECT_EQ(tls->alpn(), "h2");
    auto c = std::make_shared<testing::H2TestClient>(tls);
    c->start();
    co_return c;
  }

  // Sends the handshake and checks the response hash, as server dialing does.
  asio::awaitable<std::shared_ptr<wire::ObfsConn>> openTunnel(
      net::ConnPtr carrier, const wire::HandshakePayload& p,
      std::string_view uuidText = kUserText) {
    // The dereference assumes uuidText parses.
    const auto uuid = *auth::ParseUUID(uuidText);
    auto enc = wire::EncodeHandshake(uuid, p);
    EXPECT_TRUE(enc);
    EXPECT_TRUE((co_await carrier->write(enc->packet)).ok());
    Bytes got;
    // Bounds the wait for the response, so a refused handshake fails the test instead of hanging.
    carrier->setReadDeadline(net::deadlineAfter(std::chrono::seconds(10)));
    std::array<std::uint8_t, 256> buf{};
    while (got.size() < 32) {
      auto r = co_await carrier->read(buf);
      // The bytes are appended before checking ok() because a read can return data together with
      // an error.
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
      if (!r.ok()) break;
    }
    // Cleared so later reads on the tunnel are not cut off by this deadline.
    carrier->setReadDeadline(net::kNoDeadline);
    EXPECT_GE(got.size(), 32u);
    if (got.size() < 32) co_return nullptr;
    const auto want = wire::ComputeResponseHash(uuid, enc->salt);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
    wire::ObfsOptions opts;
    // Hands the bytes that followed the hash to the ObfsConn; otherwise they would be lost.
    opts.initialBytes.assign(got.begin() + 32, got.end());
    auto stream = wire::NewObfsConn(carrier, uuid, enc->salt, std::move(opts));
    EXPECT_TRUE(stream);
    co_return stream ? *stream : nullptr;
  }

  // Writes `data` and reads the same number of bytes back.
  static asio::awaitable<Bytes> echoThrough(net::Conn& c, const Bytes& data) {
    Bytes back;
    // The write runs concurrently with the reads: writing 1 or 3 MiB before reading anything would
    // stall once the echo path's buffers fill.
    auto writer = [&]() -> asio::awaitable<void> { EXPECT_TRUE((co_await c.write(data)).ok()); };
    asio::co_spawn(c.executor(), writer(), asio::detached);
    // One absolute deadline covers the whole transfer, not each read.
    c.setReadDeadline(net::deadlineAfter(std::chrono::seconds(20)));
    Bytes buf(65536);
    // Stops at the full size or at the first error, returning what arrived; a refused tunnel
    // yields an empty result.
    while (back.size() < data.size()) {
      auto r = co_await c.read(buf);
      back.insert(back.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
      if (!r.ok()) break;
    }
    co_return back;
  }

  // True when nothing at all (no byte, no end) arrives for `d`.
  static asio::awaitable<bool> silentFor(net::Conn& c, std::chrono::milliseconds d) {
    std::array<std::uint8_t, 512> buf{};
    c.setReadDeadline(net::deadlineAfter(d));
    auto r = co_await c.read(buf);
    c.setReadDeadline(net::kNoDeadline);
    // Data or an end of stream within d both give false; only an empty read that failed with a
    // timeout counts as silence.
    co_return r.n == 0 && r.err&& r.err->isTimeout();
  }

  // Allocated in SetUpTestSuite and freed in TearDownTestSuite; inline lets the static be defined
  // inside the class.
  static inline fs::path* dir_ = nullptr;
  ServerConfig cfg_;
  // Starts at info; tests that need debug lines raise the level through SetLevel.
  log::Logger log_{"vestral-server", log::LevelInfo};
  std::string logPath_;
  int logFd_ = -1;
  std::unique_ptr<Server> server_;
  net::LoopThread client_;
  Echo echo_;
};

TEST_F(ServerE2E, RawCarrierRelaysTcpForEveryAddressType) {
  struct Case {
    std::uint8_t type;
    Bytes addr;
    std::size_t size;
  };
  // IPv4 carries 1 MiB; the domain case sends the name bytes without a terminator and lets the
  // server resolve it.
  std::vector<Case> cases = {
      {wire::kAddrIPv4, {127, 0, 0, 1}, 1 << 20},
      {wire::kAddrDomain, {'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't'}, 1000}};
  if (echo_.haveV6) {
    // ::1 as 16 bytes: fifteen zeros and a final 1.
    Bytes v6(16, 0);
    v6[15] = 1;
    cases.push_back({wire::kAddrIPv6, v6, 1000});
  }
  run([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      // Each case uses a fresh carrier and tunnel.
      auto carrier = co_await rawCarrier();
      CO_ASSERT_TRUE(carrier);
      auto stream =
          co_await openTunnel(carrier, payload(wire::kCommandTcp, c.type, c.addr, echo_.tcpPort));
      CO_ASSERT_TRUE(stream);
      const Bytes data = randomBytes(c.size);
      EXPECT_TRUE(co_await echoThrough(*stream, data) == data) << int(c.type);
      stream->close();
    }
  });
  // At least one tunnel is opened per case.
  EXPECT_GE(server_->tunnelsOpened(), cases.size());
}

TEST_F(ServerE2E, Http2CarrierCarriesManyStreamsOnOneConnection) {
  run([&]() -> asio::awaitable<void> {
    auto client = co_await h2Client();
    CO_ASSERT_TRUE(client);
    std::vector<std::shared_ptr<wire::ObfsConn>> streams;
    // Three POST requests on one HTTP/2 connection, each stream then serving as the carrier of its
    // own tunnel.
    for (int i = 0; i < 3; ++i) {
      auto s = co_await client->request(kPost, kSyncPath);
      EXPECT_EQ(s->status(), 200);
      // The request body is not held to the 64 KiB of the SETTINGS: the window grew with the
      // answer.
      EXPECT_EQ(s->sendWindow(), 1 << 20);
      auto t = co_await openTunnel(s, tcpLoopback(echo_.tcpPort));
      CO_ASSERT_TRUE(t);
      streams.push_back(t);
    }
    // Interleaved: the big one must not hold up the others.
    const Bytes big = randomBytes(3 << 20);
    // 3 MiB goes through the first stream before the 100- and 200-byte ones.
    EXPECT_TRUE(co_await echoThrough(*streams[0], big) == big);
    for (std::size_t i = 1; i < streams.size(); ++i) {
      const Bytes small = randomBytes(100 * i);
      EXPECT_TRUE(co_await echoThrough(*streams[i], small) == small);
    }
    for (auto& s : streams) s->close();
    client->close();
  });
}

// Clients that send without reading leave the server's relays suspended in writes both ways;
// stopping the server then must end every tunnel cleanly (sanitizer builds catch a relay that
// outlives its connection).
TEST_F(ServerE2E, StopEndsTunnelsBlockedBothWays) {
  // Declared outside run so the tunnels survive into the second run, after the server is gone.
  std::shared_ptr<testing::H2TestClient> client;
  std::vector<std::shared_ptr<wire::ObfsConn>> streams;
  run([&]() -> asio::awaitable<void> {
    client = co_await h2Client();
    CO_ASSERT_TRUE(client);
    // Eight tunnels alternate between raw carriers (even i) and POST streams on the single HTTP/2
    // client (odd i), so both kinds of carrier have blocked relays.
    for (int i = 0; i < 8; ++i) {
      net::ConnPtr carrier;
      if (i % 2 == 0) {
        carrier = co_await rawCarrier();
      } else {
        carrier = co_await client->request(kPost, kSyncPath);
      }
      CO_ASSERT_TRUE(carrier);
      auto stream = co_await openTunnel(carrier, tcpLoopback(echo_.tcpPort));
      CO_ASSERT_TRUE(stream);
      streams.push_back(stream);
      // Up to 16 MiB per tunnel with nothing read back, so the echoed data piles up; the flood
      // stops at the first failed write.
      auto flood = [](std::shared_ptr<wire::ObfsConn> s) -> asio::awaitable<void> {
        const Bytes chunk(1 << 20, 0x5a);
        for (int n = 0; n < 16; ++n) {
          if (!(co_await s->write(chunk)).ok()) break;
        }
      };
      asio::co_spawn(stream->executor(), flood(stream), asio::detached);
    }
    // Gives the floods time to fill the buffers before the server is stopped.
    co_await net::sleepFor(std::chrono::milliseconds(300));
  });
  server_->stop();
  // Destroys the server while its relays are blocked.
  server_.reset();
  run([&]() -> asio::awaitable<void> {
    Bytes buf(65536);
    for (auto& s : streams) {
      // Each stream is drained until an error; buffered echo data is discarded.
      s->setReadDeadline(net::deadlineAfter(std::chrono::seconds(20)));
      net::IoResult r;
      while ((r = co_await s->read(buf)).ok()) {
      }
      // A timeout here means the tunnel was still open 20 s after the server stopped.
      EXPECT_FALSE(r.err && r.err->isTimeout()) << "a tunnel outlived the server";
      s->close();
    }
    client->close();
    // Released on their loop, where their noise timers still run.
    streams.clear();
    client.reset();
  });
}

TEST_F(ServerE2E, UdpDatagramsBothCarriers) {
  run([&]() -> asio::awaitable<void> {
    // The same check runs once over a raw carrier and once over an HTTP/2 stream.
    for (bool h2 : {false, true}) {
      std::shared_ptr<testing::H2TestClient> client;
      net::ConnPtr carrier;
      if (h2) {
        client = co_await h2Client();
        CO_ASSERT_TRUE(client);
        carrier = co_await client->request(kPost, kSyncPath);
      } else {
        carrier = co_await rawCarrier();
      }
      CO_ASSERT_TRUE(carrier);
      auto stream = co_await openTunnel(carrier, udpLoopback(echo_.udpPort));
      CO_ASSERT_TRUE(stream);
      // Two frames in one write, and an empty datagram between them that gets no answer back.
      const Bytes big = randomBytes(60000);
      // Datagram frames are a 2-byte big-endian length followed by the payload: "one" with length
      // 3, then an empty frame 0,0.
      Bytes frames = {0, 3, 'o', 'n', 'e', 0, 0};
      // 60000 encodes as 234 (60000 >> 8) and 96 (60000 & 0xff), since 234 * 256 + 96 = 60000.
      frames.push_back(static_cast<std::uint8_t>(big.size() >> 8));
      frames.push_back(static_cast<std::uint8_t>(big.size() & 0xff));
      frames.insert(frames.end(), big.begin(), big.end());
      Bytes want = {0, 3, 'o', 'n', 'e'};
      // Skipping the first 7 bytes (the 5 of "one" plus the 2 of the empty frame) makes the
      // expected reply "one" followed by the big frame, with nothing for the empty one.
      want.insert(want.end(), frames.begin() + 7, frames.end());
      EXPECT_TRUE((co_await stream->write(frames)).ok());
      Bytes got;
      Bytes buf(65536);
      stream->setReadDeadline(net::deadlineAfter(std::chrono::seconds(10)));
      while (got.size() < want.size()) {
        auto r = co_await stream->read(buf);
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
        if (!r.ok()) break;
      }
      EXPECT_TRUE(got == want) << "h2=" << h2 << " got " << got.size() << " bytes";
      stream->close();
      if (client) client->close();
    }
  });
}

// A refused packet after the cover GET is a bad next request, answered as nginx answers one;
// on the HTTP/2 tunnel path (a secret) the stream is held without an answer.
TEST_F(ServerE2E, RefusedHandshakesAreAnsweredAsBadRequests) {
  // 300 s in the past.
  const std::int64_t stale = unixNow() - 300;
  run([&]() -> asio::awaitable<void> {
    // Replay: the first use is accepted, the same bytes on a new connection are not.
    auto first = co_await rawCarrier();
    CO_ASSERT_TRUE(first);
    auto enc = wire::EncodeHandshake(*auth::ParseUUID(kUserText), tcpLoopback(echo_.tcpPort));
    CO_ASSERT_TRUE(enc);
    EXPECT_TRUE((co_await first->write(enc->packet)).ok());
    // Something arriving within 3 s (the response) shows the first use was accepted before the
    // same bytes are replayed.
    EXPECT_FALSE(co_await silentFor(*first, std::chrono::milliseconds(3000)));

    struct Case {
      const char* name;
      Bytes packet;
      bool h2;
    };
    // The stranger and stale packets use raw numbers for command and address type, with port 9;
    // each case runs on a fresh connection.
    const Case cases[] = {
        {"replay", enc->packet, false},
        {"stranger",
         wire::EncodeHandshake(*auth::ParseUUID(kStrangerText), payload(1, 1, {127, 0, 0, 1}, 9))->packet,
         false},
        {"stale",
         wire::EncodeHandshake(*auth::ParseUUID(kUserText), payload(1, 1, {127, 0, 0, 1}, 9, stale))
             ->packet,
         false},
        {"garbage", randomBytes(700), false},
        {"h2 stranger",
         wire::EncodeHandshake(*auth::ParseUUID(kStrangerText), payload(1, 1, {127, 0, 0, 1}, 9))->packet,
         true},
    };
    for (const auto& c : cases) {
      std::shared_ptr<testing::H2TestClient> client;
      net::ConnPtr carrier;
      if (c.h2) {
        client = co_await h2Client();
        CO_ASSERT_TRUE(client);
        carrier = co_await client->request(kPost, kSyncPath);
      } else {
        carrier = co_await rawCarrier();
      }
      CO_ASSERT_TRUE(carrier);
      EXPECT_TRUE((co_await carrier->write(c.packet)).ok());
      if (c.h2) {
        // No answer and no close at once; then closed well before the test's patience runs out.
        EXPECT_TRUE(co_await silentFor(*carrier, std::chrono::milliseconds(1000))) << c.name;
        EXPECT_FALSE(co_await silentFor(*carrier, std::chrono::milliseconds(8000))) << c.name;
      } else {
        std::string answer;
        std::array<std::uint8_t, 1024> buf{};
        // Reads until the server ends the connection; the 5 s deadline turns a connection left
        // open into a timeout.
        carrier->setReadDeadline(net::deadlineAfter(std::chrono::seconds(5)));
        for (;;) {
          auto r = co_await carrier->read(buf);
          answer.append(reinterpret_cast<const char*>(buf.data()), r.n);
          if (!r.ok()) {
            // A timeout means the server answered but did not close.
            EXPECT_FALSE(r.err->isTimeout()) << c.name << ": not closed";
            break;
          }
        }
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\nServer: nginx/1.22.1\r\n"))
            << c.name << ": " << answer;
      }
      carrier->close();
      if (client) client->close();
    }
  });
  // Each refusal reason has to be logged, while neither UUID text appears anywhere in the log.
  const std::string log = logText();
  EXPECT_NE(log.find("replayed handshake"), std::string::npos) << log;
  EXPECT_NE(log.find("timestamp outside the window"), std::string::npos) << log;
  EXPECT_NE(log.find("no user matched"), std::string::npos) << log;
  EXPECT_EQ(log.find(kUserText), std::string::npos);
  EXPECT_EQ(log.find(kStrangerText), std::string::npos);
}

TEST_F(ServerE2E, NonTunnelRequestsGetTheDecoySite) {
  run([&]() -> asio::awaitable<void> {
    // HTTP/1.1: after the first GET, a further request on the connection is served as a site.
    auto tls = co_await dialTls(alpnHttp1());
    CO_ASSERT_TRUE(tls);
    // Three pipelined requests in one write: the carrier's own first GET, a missing page, then a
    // DELETE with Connection: close so the server ends the connection and the read loop below
    // ends.
    const std::string reqs = carrier::buildRawRequest("localhost", "/") +
                             "GET /missing HTTP/1.1\r\nHost: localhost\r\n\r\n" +
                             "DELETE / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    EXPECT_TRUE((co_await tls->write(asBytes(reqs))).ok());
    std::string text;
    std::array<std::uint8_t, 4096> buf{};
    tls->setReadDeadline(net::deadlineAfter(std::chrono::seconds(10)));
    for (;;) {
      auto r = co_await tls->read(buf);
      text.append(reinterpret_cast<const char*>(buf.data()), r.n);
      if (!r.ok()) break;
    }
    const auto ok = text.find("HTTP/1.1 200 OK");
    const auto missing = text.find("HTTP/1.1 404 Not Found");
    const auto method = text.find("HTTP/1.1 405 Not Allowed");
    // npos is the largest value, so ok < missing < method together with a found method proves that
    // all three responses arrived, in order.
    EXPECT_TRUE(ok < missing && missing < method && method != std::string::npos) << text;

    // Something that is not HTTP at all.
    auto junk = co_await dialTls(alpnHttp1());
    CO_ASSERT_TRUE(junk);
    // Bytes that are not HTTP get a 400; one read is enough to see the status line.
    EXPECT_TRUE(
        (co_await junk->write(asBytes(std::string_view("\x01\x02\x03 hello\r\n\r\n")))).ok());
    junk->setReadDeadline(net::deadlineAfter(std::chrono::seconds(10)));
    auto r = co_await junk->read(buf);
    EXPECT_TRUE(std::string_view(reinterpret_cast<const char*>(buf.data()), r.n)
                    .starts_with("HTTP/1.1 400 "));

    // HTTP/2: anything but a POST to the tunnel path.
    auto client = co_await h2Client();
    CO_ASSERT_TRUE(client);
    const struct {
      const char* method;
      const char* path;
      int status;
    } cases[] = {{"GET", "/", 200},
                 {"GET", "/missing", 404},
                 {"POST", "/upload", 404},
                 {"POST", "/", 405},
                 {"GET", "/api/v1/sync", 404}};
    for (const auto& c : cases) {
      auto s = co_await client->request(std::string(c.method), std::string(c.path));
      EXPECT_EQ(s->status(), c.status) << c.method << " " << c.path;
      s->setReadDeadline(net::deadlineAfter(std::chrono::seconds(10)));
      std::string body;
      for (;;) {
        auto rr = co_await s->read(buf);
        body.append(reinterpret_cast<const char*>(buf.data()), rr.n);
        if (!rr.ok()) {
          // Decoy responses end with a clean end of stream, not an error.
          EXPECT_TRUE(rr.err->isEndOfStream()) << rr.err->message();
          break;
        }
      }
      EXPECT_NE(body.find("</html>"), std::string::npos) << c.path;
    }
    client->close();
  });
}

// Loopback and private destinations are refused unless allowed, names included (checked on the
// address they resolve to); the refusal is logged at debug with the user's index.
TEST_F(ServerE2E, PrivateDestinationsRefusedByDefault) {
  // Restarts the server with private destinations refused, so tunnels to the loopback echoes fail.
  restart([](ServerConfig& c) { c.allowPrivateDestinations = false; });
  // The refusal is only logged at debug level.
  log_.SetLevel(log::LevelDebug);
  const Bytes localhost = {'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't'};
  run([&]() -> asio::awaitable<void> {
    // An IPv4 TCP payload, a "localhost" name, and a UDP payload: all point at loopback.
    for (const auto& p : {tcpLoopback(echo_.tcpPort),
                          payload(wire::kCommandTcp, wire::kAddrDomain, localhost, echo_.tcpPort),
                          udpLoopback(echo_.udpPort)}) {
      auto carrier = co_await rawCarrier();
      CO_ASSERT_TRUE(carrier);
      auto stream = co_await openTunnel(carrier, p);
      CO_ASSERT_TRUE(stream);
      // The handshake still succeeds, since openTunnel is asserted above; only the relay is
      // refused, so nothing comes back.
      EXPECT_TRUE((co_await echoThrough(*stream, randomBytes(100))).empty());
      stream->close();
    }
  });
  const std::string log = logText();
  // The "user #1" prefix is the index of kUserText in cfg_.users.
  EXPECT_NE(log.find("user #1 tcp 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("refused: 127.0.0.1 is in a private or loopback range"), std::string::npos)
      << log;
  EXPECT_NE(log.find("user #1 udp 127.0.0.1:"), std::string::npos) << log;
}

// One address filling its share of connections leaves the others room: a tunnel from another
// loopback address still works, and the next connection of the busy one is closed at once.
TEST_F(ServerE2E, BusyAddressLeavesRoomForOthers) {
  // Eight connections per address and a single worker.
  restart([](ServerConfig& c) {
    c.maxConnectionsPerIP = 8;
    c.workers = 1;
  });
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), server_->port());
    auto connectFrom = [&](std::string_view source) -> asio::awaitable<tcp::socket> {
      tcp::socket s(ex);
      s.open(tcp::v4());
      s.bind(tcp::endpoint(asio::ip::make_address(std::string(source)), 0));
      auto [ec] = co_await s.async_connect(server, net::kAsTuple);
      EXPECT_FALSE(ec) << ec.message();
      co_return s;
    };
    std::vector<tcp::socket> idle;
    for (int i = 0; i < 8; ++i) idle.push_back(co_await connectFrom("127.0.0.2"));
    // Admission happens as the worker accepts; give it a moment to count the eight.
    co_await net::sleepFor(std::chrono::milliseconds(200));

    // The ninth from the same address should be closed at once, so the read sees eof.
    auto extra = co_await connectFrom("127.0.0.2");
    std::array<std::uint8_t, 16> buf{};
    // If the server never closes the ninth connection, the guard closes it after 5 s; the read
    // then fails with something other than eof, and the check below fails.
    asio::steady_timer guard(ex, std::chrono::seconds(5));
    guard.async_wait([&](asio::error_code ec) {
      if (!ec) extra.close();
    });
    auto [ec, n] = co_await extra.async_read_some(asio::buffer(buf), net::kAsTuple);
    guard.cancel();
    EXPECT_EQ(ec, asio::error::eof) << ec.message();

    auto carrier = co_await rawCarrier();  // from 127.0.0.1
    CO_ASSERT_TRUE(carrier);
    auto stream = co_await openTunnel(carrier, tcpLoopback(echo_.tcpPort));
    CO_ASSERT_TRUE(stream);
    const Bytes data = randomBytes(1000);
    EXPECT_TRUE(co_await echoThrough(*stream, data) == data);
    stream->close();
    for (auto& s : idle) s.close();
  });
}

// The real program: a bad configuration is refused naming the key; a good one serves a tunnel
// and stops cleanly on SIGTERM.
TEST_F(ServerE2E, ProgramRunsAndStopsOnSigterm) {
  // Path of the built server program, supplied to the test build as a macro.
  const std::string bin = VESTRAL_SERVER_BIN;

  // Writes the configuration to prog.json, overwriting any earlier one, and starts the program
  // with its stderr on a pipe; the parent closes the write end so reads see EOF once the child
  // exits.
  auto spawnServer = [&](const std::string& cfgText, int& errFd) {
    const std::string cfgPath = (*dir_ / "prog.json").string();
    std::ofstream(cfgPath) << cfgText;
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<std::string> args = {bin, "-c", cfgPath};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    errFd = fds[0];
    return pid;
  };
  // Reads until the marker appears or read returns 0 or an error; the text may run past the
  // marker.
  auto readUntil = [](int fd, std::string_view marker) {
    std::string text;
    char buf[512];
    while (text.find(marker) == std::string::npos) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
  };

  int errFd = -1;
  // A users entry that is not a full UUID: the program has to exit with status 1, and its first
  // stderr line has to name the "users" key.
  pid_t pid = spawnServer(R"({"cert":"c.pem","key":"k.pem","users":["6f1e2d3c"]})", errFd);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_NE(readUntil(errFd, "\n").find("\"users\""), std::string::npos);
  ::close(errFd);

  pid = spawnServer(
      fmt::format(R"({{"listen":"127.0.0.1:0","cert":"{}","key":"{}","users":["{}"],"workers":1,"allowPrivateDestinations":true}})",
                  cfg_.cert, cfg_.key, kUserText),
      errFd);
  // With port 0 in the configuration, the actual port is learned from the startup banner, read
  // until "worker" appears.
  const std::string banner = readUntil(errFd, "worker");
  const auto at = banner.find("listening on port ");
  ASSERT_NE(at, std::string::npos) << banner;
  // 18 is the length of "listening on port "; stoi stops at the first non-digit after the number.
  const auto port = static_cast<unsigned short>(std::stoi(banner.substr(at + 18)));
  run([&]() -> asio::awaitable<void> {
    // Same steps as rawCarrier, but against the child program's port instead of server_.
    auto tcpConn = co_await net::dialTcp("127.0.0.1", port);
    CO_ASSERT_TRUE(tcpConn);
    auto tls =
        std::make_shared<SslConn>(*SslContext::client(alpnBoth()), *tcpConn, false, "localhost");
    CO_ASSERT_TRUE(co_await tls->handshake());
    std::string host = "localhost";
    std::string path;
    auto carrier = co_await carrier::DialRawStream(tls, host, path);
    CO_ASSERT_TRUE(carrier);
    // The echo servers run in this test process, and the child's configuration allows loopback
    // destinations.
    auto stream = co_await openTunnel(*carrier, tcpLoopback(echo_.tcpPort));
    CO_ASSERT_TRUE(stream);
    const Bytes data = randomBytes(5000);
    EXPECT_TRUE(co_await echoThrough(*stream, data) == data);
    stream->close();
  });
  ::kill(pid, SIGTERM);
  // SIGTERM must lead to a normal exit with status 0.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The rest of stderr, up to "stopped", must include "shutting down".
  EXPECT_NE(readUntil(errFd, "stopped").find("shutting down"), std::string::npos);
  ::close(errFd);
}

}  // namespace
}  // namespace vestral::server
