// The engine end to end on loopback: the self-contained service in front of vestral-server, with
// curl and raw sockets as SOCKS5 clients.
#include <sys/resource.h>

#include "engine_fixture.hpp"
#include "net/tcp_conn.hpp"
#include "wire/obfs_conn.hpp"
#include "wire/relay_copy.hpp"
#include "wire/server_handshake.hpp"
#include "ssl_conn.hpp"
#include "support/loopback.hpp"

namespace vestral::engine::testing {
namespace {

using namespace std::chrono_literals;

class TunnelEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new TunnelEnv();
    dest_ = new Destinations();
    server_ = env_->startServer(kUser).release();
    otherServer_ = env_->startServer(kOtherUser).release();
  }
  static void TearDownTestSuite() {
    server_->stop();
    otherServer_->stop();
    delete server_;
    delete otherServer_;
    delete dest_;
    delete env_;
  }
  void SetUp() override {
    ASSERT_TRUE(env_->ok());
    ASSERT_NE(server_, nullptr);
    env_->captureEngineLog(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  // The engine's waits, with the UDP relay's polls shortened so that associations end quickly.
  static Timings testTimings() {
    Timings t;
    t.udpReceivePoll = 200ms;
    t.udpControlPoll = 200ms;
    return t;
  }

  // A configuration for the test server with `extra` members added.
  static config::ClientConfig configWith(const std::string& extra, unsigned short serverPort = 0,
                                         const std::string& serverHost = "127.0.0.1") {
    const std::string json = fmt::format(
        R"({{"server":"{}:{}","serverName":"localhost","uuid":"{}","localAddr":"127.0.0.1:0"{}{}}})",
        serverHost, serverPort ? serverPort : server_->port(), kUser, extra.empty() ? "" : ",",
        extra);
    auto cfg = config::decodeClientConfig(json);
    EXPECT_TRUE(cfg) << json;
    return cfg ? *cfg : config::ClientConfig{};
  }

  // A serving engine with `extra` members added to a working configuration.
  static std::unique_ptr<Engine> start(const std::string& extra, unsigned short serverPort = 0,
                                       Timings timings = testTimings()) {
    auto engine = startService(configWith(extra, serverPort), timings);
    EXPECT_TRUE(engine) << engine.error().message();
    return engine ? std::move(*engine) : nullptr;
  }
  // An engine that only dials, to a server on `serverPort`.
  static std::unique_ptr<Engine> dialingEngine(unsigned short serverPort, Timings timings = {}) {
    auto settings = makeSettings(configWith("", serverPort));
    EXPECT_TRUE(settings);
    settings->timings = timings;
    return std::make_unique<Engine>(std::move(*settings));
  }
  static unsigned short portOf(const std::unique_ptr<Engine>& e) {
    return e ? e->listenEndpoint().port() : 0;
  }

  static std::string curl(unsigned short socks, const char* mode = "--socks5-hostname") {
    return capture(fmt::format("curl -sS --max-time 30 {} 127.0.0.1:{} http://127.0.0.1:{}/ 2>&1",
                               mode, socks, dest_->httpPort()));
  }

  // A SOCKS5 client that has negotiated "no authentication".
  static tcp::socket socksClient(unsigned short port) {
    tcp::socket s(io_);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    asio::write(s, asio::buffer(bytes({5, 1, 0})));
    char reply[2];
    asio::read(s, asio::buffer(reply));
    EXPECT_EQ(std::string(reply, 2), bytes({5, 0}));
    return s;
  }
  static std::string connectRequest(unsigned short port) {
    return bytes({5, 1, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xff});
  }
  // A CONNECT to the echo destination, its success reply and one exchange through the tunnel.
  static void pingThroughTunnel(unsigned short port) {
    tcp::socket s = socksClient(port);
    asio::write(s, asio::buffer(connectRequest(dest_->echoPort())));
    char reply[10];
    asio::read(s, asio::buffer(reply));
    EXPECT_EQ(std::string(reply, 10), bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    asio::write(s, asio::buffer(std::string("ping")));
    char pong[4];
    asio::read(s, asio::buffer(pong));
    EXPECT_EQ(std::string(pong, 4), "ping");
  }

  static inline TunnelEnv* env_ = nullptr;
  static inline Destinations* dest_ = nullptr;
  static inline server::Server* server_ = nullptr;
  static inline server::Server* otherServer_ = nullptr;
  static inline asio::io_context io_;
};

// Every carrier and HTTP/2 strategy carries real curl traffic; the log shows which transports
// were made and, through the order of their first dials, the round-robin order.
TEST_F(TunnelEngine, CurlThroughEveryCarrierAndStrategy) {
  struct Case {
    const char* name;
    std::string extra;
    std::vector<std::string> inOrder;  // these lines, each once, in this order
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"raw", R"("transport":"raw")", {"transport: raw"}, {"h2 transport", "stream pool"}},
      {"empty transport is raw", "", {"transport: raw"}, {"h2 transport"}},
      {"H2 is not h2", R"("transport":"H2")", {"transport: H2"}, {"h2 transport", "stream pool"}},
      {"shared pool of 4",
       R"("transport":"h2","h2PoolSize":4)",
       {"h2 transport pool initialized (4 connections)", "pool[0]: dialing TLS to 127.0.0.1:",
        "pool[1]: dialing", "pool[2]: dialing", "pool[3]: dialing"},
       {"pool[4]", "stream pool"}},
      {"default pool of 4, the same for every source of a configuration",
       R"("transport":"h2")",
       {"h2 transport pool initialized (4 connections)"},
       {"pool[4]"}},
      {"single shared transport",
       R"("transport":"h2","h2PoolSize":1)",
       {"h2 transport initialized (multiplexing enabled)",
        "dialing new TLS connection with browser fingerprint"},
       {"pool"}},
      {"stream pool of 3 wins over the shared pool",
       R"("transport":"h2","h2PoolSize":4,"streams":3)",
       {"multi-stream pool initialized: 3 independent H2+TLS lanes",
        "stream pool[1]: dialing new TLS connection to", "stream pool[2]: dialing",
        "stream pool[0]: dialing"},
       {"h2 transport pool", "stream pool[3]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_->captureEngineLog(fmt::format("strategy-{}", &c - cases.data()));
    auto engine = start(c.extra);
    ASSERT_NE(engine, nullptr);
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(curl(portOf(engine), i % 2 ? "--socks5" : "--socks5-hostname"), kPage) << i;
    stopService(*engine);
    const std::string log = env_->engineLog();
    std::size_t at = 0;
    for (const auto& line : c.inOrder) {
      EXPECT_EQ(countOf(log, line), 1u) << line << "\n" << log;
      const auto found = log.find(line);
      EXPECT_TRUE(found != std::string::npos && found >= at) << line << " out of order\n" << log;
      if (found != std::string::npos) at = found;
    }
    for (const auto& line : c.absent)
      EXPECT_EQ(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(countOf(log, "proxy: 127.0.0.1:"), 5u) << log;
  }
}

TEST_F(TunnelEngine, DedicatedTransportPerStream) {
  auto engine = start(R"("transport":"h2","h2PoolSize":-1,"h2Dedicated":true)");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(curl(portOf(engine)), kPage);
  stopService(*engine);
  const std::string log = env_->engineLog();
  EXPECT_EQ(
      countOf(log, fmt::format("h2 dedicated transport: dialing new TLS connection to 127.0.0.1:{}",
                               server_->port())),
      3u)
      << log;
  EXPECT_EQ(log.find("pool"), std::string::npos) << log;
}

// A pinned address takes every server dial, on every carrier: the configured name points at a
// port with nothing behind it, so only dials to the pinned address can carry the traffic, while
// the certificate is still checked against the configured server name.
TEST_F(TunnelEngine, PinnedAddressTakesEveryServerDial) {
  unsigned short closedPort;
  {
    tcp::acceptor a(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    closedPort = a.local_endpoint().port();
  }
  for (const char* extra : {R"("transport":"raw")", R"("transport":"h2","h2PoolSize":1)",
                            R"("transport":"h2","h2PoolSize":3)", R"("transport":"h2","streams":2)",
                            R"("transport":"h2","h2PoolSize":-1,"h2Dedicated":true)"}) {
    SCOPED_TRACE(extra);
    auto engine = startService(configWith(extra, closedPort, "localhost"), testTimings());
    ASSERT_TRUE(engine);
    (*engine)->pinServerAddress(fmt::format("127.0.0.1:{}", server_->port()));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(curl(portOf(*engine)), kPage) << i;
    (*engine)->pinServerAddress("");
    EXPECT_EQ((*engine)->serverDialAddress(), fmt::format("localhost:{}", closedPort));
  }
}

// Each client ends its sending side after its bytes: a message still incomplete then is closed
// without a reply.
TEST_F(TunnelEngine, Socks5Refusals) {
  auto engine = start("");
  const unsigned short port = portOf(engine);
  const std::string none;
  struct Case {
    const char* name;
    std::string greeting;
    std::string request;   // sent after the method reply, when the greeting is accepted
    std::string expected;  // what the client gets after the method reply, before the close
  };
  const std::string longName(252, 'a');
  const std::string fitName(251, 'a');
  std::string tooLong = bytes({5, 1, 0, 3, 252}) + longName + bytes({0, 80});
  const std::vector<Case> cases = {
      {"version 4 greeting", bytes({4, 1, 0}), none, none},
      {"one-byte greeting", bytes({5}), none, none},
      {"BIND after a username/password-only greeting", bytes({5, 1, 2}),
       bytes({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"ATYP 5", bytes({5, 1, 0}), bytes({5, 1, 0, 5, 1, 2, 3, 4, 0, 80}),
       bytes({5, 8, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"six-byte request", bytes({5, 1, 0}), bytes({5, 1, 0, 1, 127, 0}), none},
      {"IPv4 in nine bytes", bytes({5, 1, 0}), bytes({5, 1, 0, 1, 127, 0, 0, 1, 0}), none},
      {"IPv6 in 21 bytes", bytes({5, 1, 0}), bytes({5, 1, 0, 4}) + std::string(17, '\0'), none},
      {"domain of 252 bytes never fits", bytes({5, 1, 0}), tooLong, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::socket s(io_);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    asio::write(s, asio::buffer(c.greeting));
    if (c.greeting.size() >= 2 && c.greeting[0] == 5) {
      char reply[2];
      asio::read(s, asio::buffer(reply));
      EXPECT_EQ(std::string(reply, 2), bytes({5, 0}));
      asio::write(s, asio::buffer(c.request));
    }
    s.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(readAll(s), c.expected);
  }
  // A 251-byte name fits the 258-byte buffer exactly: the request is served (and fails to
  // resolve on the far side, which is a dial of its own, not a refusal here).
  tcp::socket s = socksClient(port);
  asio::write(s, asio::buffer(bytes({5, 1, 0, 3, 251}) + fitName + bytes({0, 80})));
  const std::string got = readAll(s, 30s);
  EXPECT_TRUE(got.size() >= 2) << "no reply to a 251-byte name";
  EXPECT_EQ(env_->engineLog().find("dial server attempt"), std::string::npos);
}

// A client that never completes its greeting or its request is closed once the negotiation
// deadline passes (shortened here from its 10 seconds); one that keeps to it is served.
TEST_F(TunnelEngine, NegotiationDeadline) {
  Timings t = testTimings();
  t.socksHandshake = 500ms;
  auto engine = start("", 0, t);
  struct Case {
    const char* name;
    std::string sent;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"nothing at all", "", ""},
      {"half a greeting", bytes({5, 2, 0}), ""},
      {"a greeting, no request", bytes({5, 1, 0}), bytes({5, 0})},
      {"a greeting and half a request", bytes({5, 1, 0, 5, 1, 0, 1, 127}), bytes({5, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::socket s(io_);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), portOf(engine)));
    if (!c.sent.empty()) asio::write(s, asio::buffer(c.sent));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(readAll(s, 10s), c.expected);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 5s);
  }
  EXPECT_TRUE(eventually([&] { return engine->status().ActiveConns == 0; }));
}

// Greeting, request and the first data in one write, as some clients send them: the data goes
// into the tunnel ahead of anything sent later, on both carriers.
TEST_F(TunnelEngine, PipeliningClientIsServed) {
  for (const char* extra : {R"("transport":"raw")", R"("transport":"h2")"}) {
    SCOPED_TRACE(extra);
    auto engine = start(extra);
    const std::string reply = bytes({5, 0}) + bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
    {
      tcp::socket s(io_);
      s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), portOf(engine)));
      asio::write(s, asio::buffer(bytes({5, 1, 0}) + connectRequest(dest_->echoPort()) + "ping"));
      std::string got(reply.size() + 4, '\0');
      asio::read(s, asio::buffer(got));
      EXPECT_EQ(got, reply + "ping");
      asio::write(s, asio::buffer(std::string("pong")));
      char more[4];
      asio::read(s, asio::buffer(more));
      EXPECT_EQ(std::string(more, 4), "pong");
    }
    // A whole HTTP request behind the SOCKS5 one, by domain name, and nothing written after it.
    tcp::socket s(io_);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), portOf(engine)));
    const unsigned short http = dest_->httpPort();
    asio::write(s, asio::buffer(bytes({5, 1, 0, 5, 1, 0, 3, 9}) + "127.0.0.1" +
                                bytes({http >> 8, http & 0xff}) +
                                "GET / HTTP/1.0\r\nHost: x\r\n\r\n"));
    const std::string got = readAll(s, 30s);
    EXPECT_TRUE(got.starts_with(reply + "HTTP/1.0 200 OK\r\n")) << got;
    EXPECT_TRUE(got.ends_with(kPage)) << got;
  }
}

TEST_F(TunnelEngine, DialFailuresRetryTwiceThenRefuse) {
  // A listener that is closed at once leaves a port with nothing behind it.
  unsigned short closedPort;
  {
    tcp::acceptor a(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    closedPort = a.local_endpoint().port();
  }
  struct Case {
    const char* name;
    unsigned short serverPort;
    std::string cause;
  };
  const std::vector<Case> cases = {
      // The server answers a refused handshake as a web server answers bytes it cannot parse.
      {"server knows another identity", otherServer_->port(), "server auth failed"},
      {"nothing listens", closedPort, fmt::format("dial server 127.0.0.1:{}: ", closedPort)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_->captureEngineLog(fmt::format("dialfail-{}", &c - cases.data()));
    auto engine = start("", c.serverPort);
    tcp::socket s = socksClient(portOf(engine));
    const auto t0 = std::chrono::steady_clock::now();
    asio::write(s, asio::buffer(connectRequest(dest_->echoPort())));
    EXPECT_EQ(readAll(s, 30s), bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
    stopService(*engine);
    const std::string log = env_->engineLog();
    EXPECT_NE(log.find("[WRN] vpnlib: dial server attempt 1 failed (" + c.cause), std::string::npos)
        << log;
    EXPECT_NE(log.find("[WRN] vpnlib: dial server attempt 2 failed (" + c.cause), std::string::npos)
        << log;
    EXPECT_NE(log.find("), retrying..."), std::string::npos) << log;
    EXPECT_NE(log.find("[ERR] vpnlib: dial server: " + c.cause), std::string::npos) << log;
    EXPECT_EQ(countOf(log, "dial server attempt"), 2u) << log;
  }
}

// A server that completes TLS and then stays silent (choosing http/1.1 for the raw carrier, h2 for
// the HTTP/2 one): the SOCKS client gets its refusal once the set-up time is up, with no retry
// after that time.
TEST_F(TunnelEngine, SilentServerGetsTheClientARefusalInTime) {
  Timings t = testTimings();
  t.tunnelSetup = 1s;
  struct Case {
    const char* extra;
    const char* alpn;
  };
  for (const Case& c : {Case{R"("transport":"raw")", "http/1.1"}, Case{R"("transport":"h2")", "h2"}}) {
    SCOPED_TRACE(c.extra);
    env_->captureEngineLog(fmt::format("silent-{}", c.extra[14]));
    SilentTlsServer silent(env_->dir(), c.alpn);
    ASSERT_TRUE(silent.ready());
    auto engine = start(c.extra, silent.port(), t);
    tcp::socket s = socksClient(portOf(engine));
    const auto t0 = std::chrono::steady_clock::now();
    asio::write(s, asio::buffer(connectRequest(dest_->echoPort())));
    EXPECT_EQ(readAll(s, 30s), bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 10s);
    stopService(*engine);
    const std::string log = env_->engineLog();
    EXPECT_NE(log.find("[ERR] vpnlib: dial server: "), std::string::npos) << log;
    EXPECT_EQ(countOf(log, "retrying"), 0u) << log;
  }
}

// A TLS server that answers the raw carrier's GET and then the handshake with canned bytes.
asio::awaitable<void> fakeServer(std::shared_ptr<tcp::acceptor> ln,
                                 std::shared_ptr<server::SslContext> ctx, std::string answer,
                                 std::shared_ptr<std::atomic<bool>> sawClose) {
  auto [ec, sock] = co_await ln->async_accept(net::kAsTuple);
  if (ec) co_return;
  auto tls =
      std::make_shared<server::SslConn>(ctx, std::make_shared<net::TcpConn>(std::move(sock)), true);
  if (!co_await tls->handshake()) co_return;
  std::string req;
  std::array<std::uint8_t, 4096> buf;
  while (req.find("\r\n\r\n") == std::string::npos) {
    auto r = co_await tls->read(buf);
    if (r.err) co_return;
    req.append(reinterpret_cast<const char*>(buf.data()), r.n);
  }
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  co_await tls->write(asBytes(head));
  co_await tls->read(buf);  // the handshake packet
  if (!answer.empty()) co_await tls->write(asBytes(answer));
  for (;;) {
    auto r = co_await tls->read(buf);
    if (r.err) break;
  }
  sawClose->store(true);
  tls->close();
}

TEST_F(TunnelEngine, DialServerRefusesBadResponses) {
  auto ctx = server::SslContext::server((env_->dir() / "cert.pem").string(),
                                        (env_->dir() / "key.pem").string());
  ASSERT_TRUE(ctx);
  Timings t;
  t.tunnelSetup = 300ms;
  struct Case {
    const char* name;
    std::string answer;
    std::string error;  // the start of the error text
    std::string ending = "";
  };
  const std::vector<Case> cases = {
      {"32 wrong bytes", std::string(32, 'x'),
       "server auth failed — possible MITM or wrong server"},
      {"20 bytes, then nothing until the deadline", std::string(20, 'x'),
       "server response invalid (n=20, err=read tcp ", "i/o timeout)"},
      {"silence until the deadline", "", "server response invalid (n=0, err="},
  };
  net::LoopThread loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ln = std::make_shared<tcp::acceptor>(loop.context(),
                                              tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto sawClose = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(loop.context(), fakeServer(ln, *ctx, c.answer, sawClose), asio::detached);
    auto engine = dialingEngine(ln->local_endpoint().port(), t);
    const Bytes dest{127, 0, 0, 1};
    auto result = net::runOn(engine->loop(), engine->DialServer(1, dest, 80, 1));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with(c.error)) << result.error().message();
    EXPECT_TRUE(result.error().message().ends_with(c.ending)) << result.error().message();
    EXPECT_TRUE(eventually([&] { return sawClose->load(); })) << "carrier left open";
    net::runOn(loop.context(), [ln]() -> asio::awaitable<void> {
      ln->close();
      co_return;
    }());
  }
}

// A server that answers the handshake with the response hash and a first data frame, written in
// one TLS record, or with the first `splitAt` bytes of the hash in a record of their own that goes
// out a moment before the rest.
asio::awaitable<void> hashThenFrameServer(std::shared_ptr<tcp::acceptor> ln,
                                          std::shared_ptr<server::SslContext> ctx,
                                          std::string firstData, std::size_t splitAt) {
  auto [ec, sock] = co_await ln->async_accept(net::kAsTuple);
  if (ec) co_return;
  auto tls =
      std::make_shared<server::SslConn>(ctx, std::make_shared<net::TcpConn>(std::move(sock)), true);
  if (!co_await tls->handshake()) co_return;
  Bytes in;
  std::array<std::uint8_t, 4096> buf;
  auto headEnd = asText(in).find("\r\n\r\n");
  while (headEnd == std::string_view::npos) {
    auto r = co_await tls->read(buf);
    if (r.err) co_return;
    in.insert(in.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    headEnd = asText(in).find("\r\n\r\n");
  }
  in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(headEnd + 4));
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  co_await tls->write(asBytes(head));

  const std::vector<auth::UUID> users = {*auth::ParseUUID(kUser)};
  wire::HandshakeDecoder decoder(users);
  wire::HandshakeDecoder::Outcome outcome;
  for (;;) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    outcome = decoder.decode(in, now);
    if (outcome.state != wire::HandshakeDecoder::State::kNeedMore) break;
    auto r = co_await tls->read(buf);
    if (r.err) co_return;
    in.insert(in.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
  }
  if (outcome.state != wire::HandshakeDecoder::State::kAccepted) co_return;

  // The frame bytes as the server's frame stream would put them on the wire.
  auto pair = co_await vestral::testing::tcpPair();
  auto framer = wire::NewObfsConn(pair.first, users[0], outcome.accepted.salt);
  if (!framer) co_return;
  const ByteView payload = asBytes(firstData);
  co_await (*framer)->write(payload);
  (*framer)->close();
  Bytes reply;
  const auto hash = wire::ComputeResponseHash(users[0], outcome.accepted.salt);
  reply.insert(reply.end(), hash.begin(), hash.end());
  for (;;) {
    auto r = co_await pair.second->read(buf);
    reply.insert(reply.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    if (r.err) break;
  }
  if (splitAt > 0) {
    co_await tls->write(ByteView(reply).first(splitAt));
    co_await net::sleepFor(std::chrono::milliseconds(100));
    reply.erase(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(splitAt));
  }
  co_await tls->write(reply);
  for (;;) {
    auto r = co_await tls->read(buf);
    if (r.err) break;
  }
  tls->close();
}

// However the hash and the first frame are cut into records, the hash is read whole and the frame
// reaches the tunnel instead of being lost with the hash's reads.
TEST_F(TunnelEngine, ResponseHashInAnyRecordsAndTheFirstFrameReachTheTunnel) {
  auto ctx = server::SslContext::server((env_->dir() / "cert.pem").string(),
                                        (env_->dir() / "key.pem").string());
  ASSERT_TRUE(ctx);
  const std::string firstData = "first bytes of the tunnel";
  for (std::size_t splitAt : {std::size_t{0}, std::size_t{13}, std::size_t{31}}) {
    SCOPED_TRACE(splitAt);
    net::LoopThread loop;
    auto ln = std::make_shared<tcp::acceptor>(loop.context(),
                                              tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::co_spawn(loop.context(), hashThenFrameServer(ln, *ctx, firstData, splitAt),
                   asio::detached);
    auto engine = dialingEngine(ln->local_endpoint().port());
    const Bytes dest{127, 0, 0, 1};
    auto result = net::runOn(engine->loop(), engine->DialServer(1, dest, 80, 1));
    ASSERT_TRUE(result) << result.error().message();
    auto got = net::runOn(engine->loop(), [&]() -> asio::awaitable<std::string> {
      std::string text;
      std::array<std::uint8_t, 256> buf;
      while (text.size() < firstData.size()) {
        auto r = co_await result->obfsConn->read(buf);
        if (r.err) break;
        text.append(reinterpret_cast<const char*>(buf.data()), r.n);
      }
      result->obfsConn->close();
      // The connections belong to the loop (the noise task uses them there): they end on it.
      *result = DialResult{};
      co_return text;
    }());
    EXPECT_EQ(got, firstData);
    net::runOn(loop.context(), [ln]() -> asio::awaitable<void> {
      ln->close();
      co_return;
    }());
  }
}

TEST_F(TunnelEngine, H2StreamRetriesOnceThenFails) {
  auto engine = start(R"("transport":"h2","h2Path":"/not-the-tunnel")");
  tcp::socket s = socksClient(portOf(engine));
  asio::write(s, asio::buffer(connectRequest(dest_->echoPort())));
  EXPECT_EQ(readAll(s, 60s), bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}));
  stopService(*engine);
  const std::string log = env_->engineLog();
  EXPECT_EQ(countOf(log, "[INF] vpnlib: h2 stream: first attempt failed ("), 3u) << log;
  EXPECT_NE(log.find("), retrying once"), std::string::npos) << log;
  EXPECT_NE(log.find("[ERR] vpnlib: dial server: h2 stream: "), std::string::npos) << log;
}

// The HTTP/2 stream is opened on the greeting, before the request says what it is for: one that
// no CONNECT comes for is closed, so its connection goes idle; a CONNECT uses it.
TEST_F(TunnelEngine, H2StreamOpenedOnTheGreetingIsClosedWithoutAConnect) {
  auto engine = start(R"("transport":"h2","h2PoolSize":1)");
  const unsigned short port = portOf(engine);
  auto idleClosesEveryConnection = [&] {
    return net::runOn(engine->loop(), [&]() -> asio::awaitable<bool> {
      auto t = engine->getH2Transport();
      t->closeIdleConnections();
      co_return t->connectionCount() == 0;
    }());
  };
  struct Case {
    const char* name;
    std::string request;  // empty: the client leaves after its greeting
    std::string reply;
  };
  const Case cases[] = {
      {"BIND", bytes({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"address type 5", bytes({5, 1, 0, 5, 0, 0, 0, 0, 0, 0}), bytes({5, 8, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"gone after the greeting", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      tcp::socket s = socksClient(port);
      if (!c.request.empty()) asio::write(s, asio::buffer(c.request));
      if (!c.reply.empty()) {
        EXPECT_EQ(readAll(s, 10s), c.reply);
      }
    }
    EXPECT_TRUE(eventually(idleClosesEveryConnection));
  }
  // A CONNECT after all that still gets its tunnel.
  pingThroughTunnel(port);
  stopService(*engine);
}

// Bulk bytes both ways through the echo destination, on both carriers, and the statistics of
// the connections that carried them.
TEST_F(TunnelEngine, RelayCarriesBulkDataAndCountsIt) {
  // The current-browser profiles open both carriers their own way; the server takes them as is.
  for (const char* extra : {R"("transport":"raw")", R"("transport":"h2")",
                            R"("transport":"raw","fingerprint":"chrome156")",
                            R"("transport":"h2","fingerprint":"chrome156")",
                            R"("transport":"raw","fingerprint":"firefox153")",
                            R"("transport":"h2","fingerprint":"firefox153")"}) {
    SCOPED_TRACE(extra);
    auto engine = start(extra);
    const unsigned short port = portOf(engine);
    tcp::socket s = socksClient(port);
    asio::write(s, asio::buffer(connectRequest(dest_->echoPort())));
    char reply[10];
    asio::read(s, asio::buffer(reply));
    ASSERT_EQ(std::string(reply, 10), bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));

    std::string data(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 3);
    std::thread writer([&] { asio::write(s, asio::buffer(data)); });
    std::string back(data.size(), '\0');
    asio::error_code ec;
    asio::read(s, asio::buffer(back), ec);
    writer.join();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(back == data);

    // A small exchange after the bulk one still goes through.
    asio::write(s, asio::buffer(std::string("ping")));
    char pong[4];
    asio::read(s, asio::buffer(pong));
    EXPECT_EQ(std::string(pong, 4), "ping");
    s.close();

    EXPECT_TRUE(eventually([&] { return engine->status().ActiveConns == 0; }));
    const StatusResponse st = engine->status();
    EXPECT_TRUE(st.Connected);
    EXPECT_EQ(st.ServerAddr, fmt::format("127.0.0.1:{}", server_->port()));
    EXPECT_EQ(st.TotalConns, 1);
    // Greeting 3 + request 10 + data + 4; method reply 2 + reply 10 + data + 4.
    EXPECT_EQ(st.BytesIn, static_cast<std::int64_t>(3 + 10 + data.size() + 4));
    EXPECT_EQ(st.BytesOut, static_cast<std::int64_t>(2 + 10 + data.size() + 4));
    stopService(*engine);
  }
}

// Spares wait with their cover request answered; a server that has since closed them (its
// keep-alive time ran out) costs the next tunnel only a fresh dial.
TEST_F(TunnelEngine, SpareClosedByTheServerCostsOnlyAFreshDial) {
  auto quick = env_->startServer(kUser, std::chrono::seconds(1));
  ASSERT_TRUE(quick);
  SetLogLevel(log::LevelDebug);
  auto engine = start(R"("transport":"raw")", quick->port());
  const auto echo = [&] { pingThroughTunnel(portOf(engine)); };
  echo();  // dialed afresh; the spares are dialed after it
  // Long past the server's keep-alive time, well within the spares' own.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  echo();
  SetLogLevel(log::LevelInfo);
  const std::string log = env_->engineLog();
  EXPECT_NE(log.find("the connection dialed ahead failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("dial server attempt"), std::string::npos) << log;
  echo();  // and the spares refilled after it serve the next
  stopService(*engine);
  quick->stop();
}

// The client ends its sending and the destination answers seconds later: the answer arrives on
// both carriers, and the relay ends once the destination has ended too.
TEST_F(TunnelEngine, AnswerAfterTheClientsEndOfSendingArrives) {
  for (const char* extra : {R"("transport":"raw")", R"("transport":"h2")"}) {
    SCOPED_TRACE(extra);
    auto engine = start(extra);
    tcp::socket s = socksClient(portOf(engine));
    asio::write(s, asio::buffer(connectRequest(dest_->latePort())));
    char reply[10];
    asio::read(s, asio::buffer(reply));
    ASSERT_EQ(reply[1], 0);
    asio::write(s, asio::buffer(std::string("question")));
    s.shutdown(tcp::socket::shutdown_send);
    const auto endedAt = std::chrono::steady_clock::now();
    EXPECT_EQ(readAll(s, 30s), "answer to: question");
    EXPECT_GE(std::chrono::steady_clock::now() - endedAt, kLateAnswerDelay);
    EXPECT_TRUE(eventually([&] { return engine->status().ActiveConns == 0; }));
    stopService(*engine);
  }
}

TEST_F(TunnelEngine, ClientCloseEndsRelay) {
  auto engine = start("");
  const unsigned short port = portOf(engine);
  tcp::socket s = socksClient(port);
  asio::write(s, asio::buffer(connectRequest(dest_->echoPort())));
  char reply[10];
  asio::read(s, asio::buffer(reply));
  ASSERT_EQ(reply[1], 0);
  EXPECT_EQ(engine->status().ActiveConns, 1);
  s.close();
  EXPECT_TRUE(eventually([&] { return engine->status().ActiveConns == 0; }));
}

class UdpClient {
 public:
  UdpClient(asio::io_context& io, unsigned short socksPort) : control_(io), sock_(io) {
    control_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), socksPort));
    asio::write(control_, asio::buffer(bytes({5, 1, 0})));
    char m[2];
    asio::read(control_, asio::buffer(m));
    // DST.ADDR and DST.PORT make no difference.
    asio::write(control_, asio::buffer(bytes({5, 3, 0, 1, 9, 9, 9, 9, 1, 2})));
    asio::read(control_, asio::buffer(reply_));
    relay_ = udp::endpoint(
        asio::ip::address_v4::loopback(),
        static_cast<unsigned short>((std::uint8_t(reply_[8]) << 8) | std::uint8_t(reply_[9])));
    sock_.open(udp::v4());
    sock_.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0));
  }
  std::string reply() const { return std::string(reply_, 10); }
  udp::endpoint relay() const { return relay_; }
  static std::string header(unsigned short port, int frag = 0, int atyp = 1) {
    return bytes({0, 0, frag, atyp, 127, 0, 0, 1, port >> 8, port & 0xff});
  }
  void send(const std::string& dgram) { sock_.send_to(asio::buffer(dgram), relay_); }
  void send(udp::socket& other, const std::string& dgram) {
    other.send_to(asio::buffer(dgram), relay_);
  }
  // The next datagram, or "" after `limit`.
  static std::string receive(udp::socket& s, std::chrono::milliseconds limit = 15s) {
    if (!readable(s.native_handle(), limit)) return "";
    char buf[65536];
    const std::size_t n = s.receive(asio::buffer(buf));
    return std::string(buf, n);
  }
  std::string receive(std::chrono::milliseconds limit = 15s) { return receive(sock_, limit); }
  tcp::socket& control() { return control_; }

 private:
  tcp::socket control_;
  udp::socket sock_;
  char reply_[10]{};
  udp::endpoint relay_;
};

TEST_F(TunnelEngine, UdpAssociateRelaysDatagrams) {
  for (const char* extra : {R"("transport":"raw")", R"("transport":"h2","h2PoolSize":1)"}) {
    SCOPED_TRACE(extra);
    env_->captureEngineLog(fmt::format("udp-{}", extra[14]));
    auto engine = start(extra);
    const unsigned short port = portOf(engine);
    UdpClient c(io_, port);
    EXPECT_EQ(c.reply().substr(0, 8), bytes({5, 0, 0, 1, 127, 0, 0, 1}));
    EXPECT_NE(c.relay().port(), 0);
    const std::string h = UdpClient::header(dest_->udpPort());

    c.send(h + "first");
    EXPECT_EQ(c.receive(), h + "first");
    c.send(h + "second");
    EXPECT_EQ(c.receive(), h + "second");

    // Another socket of the same client, same destination: the session's replies go to the
    // first socket.
    udp::socket other(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    c.send(other, h + "third");
    EXPECT_EQ(c.receive(), h + "third");
    EXPECT_EQ(UdpClient::receive(other, 300ms), "");

    // Dropped: too short (no log), fragmented and unknown ATYP (logged).
    c.send(bytes({0, 0, 0}));
    c.send(bytes({0, 0, 0, 1, 127, 0, 0, 1, 0}));
    c.send(UdpClient::header(dest_->udpPort(), 1) + "frag");
    c.send(UdpClient::header(dest_->udpPort(), 0, 5) + "atyp");
    c.send(h + "after");
    EXPECT_EQ(c.receive(), h + "after");

    // Closing the control connection ends the association (the handler returns and closes it)
    // within a few receive polls.
    const auto closedAt = std::chrono::steady_clock::now();
    c.control().close();
    EXPECT_TRUE(eventually([&] { return engine->status().ActiveConns == 0; }));
    EXPECT_LT(std::chrono::steady_clock::now() - closedAt, 10s);
    const StatusResponse st = engine->status();
    EXPECT_EQ(st.TotalConns, 1);
    EXPECT_EQ(st.BytesIn, 3 + 10);  // datagrams are not counted
    EXPECT_EQ(st.BytesOut, 2 + 10);
    stopService(*engine);
    const std::string log = env_->engineLog();
    EXPECT_NE(log.find(fmt::format("udp associate: listening on 127.0.0.1:{}", c.relay().port())),
              std::string::npos)
        << log;
    EXPECT_EQ(countOf(log, "[INF] vpnlib: udp associate: dropping fragmented datagram (FRAG=1)"),
              1u)
        << log;
    EXPECT_EQ(countOf(log, "[INF] vpnlib: udp associate: unknown ATYP=0x05, dropping"), 1u) << log;
    EXPECT_EQ(log.find("dial vpn"), std::string::npos) << log;
  }
}

// A destination whose dial fails is remembered for a while: a burst of datagrams to it makes one
// dial, not one per datagram.
TEST_F(TunnelEngine, UdpDialFailureDropsTheDatagramsAndIsRemembered) {
  auto engine = start("", otherServer_->port());
  const unsigned short port = portOf(engine);
  UdpClient c(io_, port);
  const std::string h = UdpClient::header(dest_->udpPort());
  const std::string failure = fmt::format(
      "[ERR] vpnlib: udp associate: dial vpn for 127.0.0.1:{}: server auth failed",
      dest_->udpPort());
  for (int i = 0; i < 10; ++i) {
    c.send(h + "lost");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(eventually([&] { return env_->engineLog().find(failure) != std::string::npos; }));
  EXPECT_EQ(c.receive(200ms), "");
  stopService(*engine);
  EXPECT_EQ(countOf(env_->engineLog(), "dial vpn for"), 1u) << env_->engineLog();
}

// A front for the tunnel server that holds its first connection without a word and passes every
// later one through.
class StallFirstFront {
 public:
  explicit StallFirstFront(unsigned short serverPort)
      : serverPort_(serverPort),
        acceptor_(loop_.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(loop_.context(), serve(), asio::detached);
  }
  ~StallFirstFront() {
    net::runOn(loop_.context(), [this]() -> asio::awaitable<void> {
      acceptor_.close();
      held_.reset();
      co_return;
    }());
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  int accepted() const { return accepted_.load(); }

 private:
  asio::awaitable<void> serve() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(net::kAsTuple);
      if (ec) co_return;
      if (accepted_++ == 0) {
        held_ = std::make_unique<tcp::socket>(std::move(s));
        continue;
      }
      asio::co_spawn(loop_.context(), pass(std::make_shared<net::TcpConn>(std::move(s)), serverPort_),
                     asio::detached);
    }
  }
  static asio::awaitable<void> pass(std::shared_ptr<net::TcpConn> in, unsigned short port) {
    auto out = co_await net::dialTcp("127.0.0.1", port);
    if (out) {
      co_await wire::copyBothWays(*in, **out, 10s);
      (*out)->close();
    }
    in->close();
  }

  unsigned short serverPort_;
  net::LoopThread loop_;
  tcp::acceptor acceptor_;
  std::unique_ptr<tcp::socket> held_;
  std::atomic<int> accepted_{0};
};

// While one destination's dial hangs on a silent server, the association serves another, the
// datagrams for the first wait without further dials, and stopping does not wait for that dial.
TEST_F(TunnelEngine, UdpAssociationServesOthersWhileADialHangs) {
  StallFirstFront front(server_->port());
  Timings t = testTimings();
  t.tunnelSetup = 60s;
  t.rawSpareIdle = 0ms;  // the front counts the association's own dials
  auto engine = start("", front.port(), t);
  UdpClient c(io_, portOf(engine));
  const std::string stalled = UdpClient::header(dest_->udpPort());
  c.send(stalled + "waits");
  ASSERT_TRUE(eventually([&] { return front.accepted() == 1; }));

  // The same echo by name: another destination, another dial.
  const unsigned short p = dest_->udpPort();
  const std::string byName =
      bytes({0, 0, 0, 3, 9}) + "localhost" + bytes({p >> 8, p & 0xff});
  c.send(byName + "served");
  EXPECT_EQ(c.receive(), byName + "served");
  c.send(stalled + "waits too");
  c.send(byName + "again");
  EXPECT_EQ(c.receive(), byName + "again");
  EXPECT_EQ(front.accepted(), 2);

  const auto t0 = std::chrono::steady_clock::now();
  stopService(*engine);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

// With no descriptor left, accepting fails while a connection waits: the loop pauses between
// attempts (a few log lines, not millions) and serves the connection once descriptors are back.
TEST_F(TunnelEngine, AcceptPausesWhileDescriptorsRunOut) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer runtime opens a pipe to check memory before it reports on a virtual call: with no
  // descriptor left, its own check fails and it reports an invalid object.
  GTEST_SKIP() << "the sanitizer runtime needs free descriptors";
#endif
  auto engine = start("");
  tcp::socket s(io_);
  s.open(tcp::v4());  // its descriptor before they run out
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest + 8);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
  const int exhausted = errno;

  asio::error_code ec;
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), portOf(engine)), ec);
  std::this_thread::sleep_for(1500ms);
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(exhausted, EMFILE);
  ASSERT_FALSE(ec) << ec.message();

  asio::write(s, asio::buffer(bytes({5, 1, 0})));
  ASSERT_TRUE(readable(s.native_handle(), 15s));
  char reply[2];
  asio::read(s, asio::buffer(reply));
  EXPECT_EQ(std::string(reply, 2), bytes({5, 0}));
  stopService(*engine);
  const std::string log = env_->engineLog();
  const std::size_t pauses = countOf(log, "[ERR] vpnlib: accept: too many open files; pausing ");
  EXPECT_GE(pauses, 1u) << log;
  EXPECT_LE(pauses, 8u) << log;
}

// The service functions over their one engine: StartVPN takes JSON text and a fixed address.
TEST_F(TunnelEngine, ServiceLifecycle) {
  const auto freePort = [] {
    tcp::acceptor a(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return a.local_endpoint().port();
  };
  const auto serviceJson = [&](unsigned short port, const std::string& extra) {
    return fmt::format(
        R"({{"server":"127.0.0.1:{}","serverName":"localhost","uuid":"{}","localAddr":"127.0.0.1:{}"{}}})",
        server_->port(), kUser, port, extra);
  };
  // Defaults and warnings of StartVPN.
  const unsigned short port = freePort();
  ASSERT_EQ(StartVPN(serviceJson(port, R"(,"fingerprint":"opera")")), "");
  EXPECT_EQ(StartVPN("{}"), "vpn is already running");
  EXPECT_EQ(curl(port), kPage);  // the first service still runs
  std::string log = env_->engineLog();
  EXPECT_EQ(countOf(log, "[WRN] vpnlib: unknown fingerprint \"opera\", using chrome"), 1u) << log;
  EXPECT_NE(log.find("VPN starting — server: 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find(", transport: raw, fingerprint: chrome"), std::string::npos) << log;

  // A client in the middle of negotiating and one relaying: StopVPN closes both and returns
  // once their tasks are gone.
  tcp::socket idle(io_);
  idle.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  tcp::socket relaying = socksClient(port);
  asio::write(relaying, asio::buffer(connectRequest(dest_->echoPort())));
  char reply[10];
  asio::read(relaying, asio::buffer(reply));
  EXPECT_TRUE(eventually([] { return GetStatusDirect().ActiveConns == 2; }));
  EXPECT_EQ(StopVPN(), "");
  EXPECT_EQ(readAll(idle, 5s), "");
  EXPECT_EQ(readAll(relaying, 5s), "");
  log = env_->engineLog();
  EXPECT_NE(log.find("VPN stopping..."), std::string::npos);
  EXPECT_NE(log.find("VPN stopped"), std::string::npos);
  const StatusResponse st = GetStatusDirect();
  EXPECT_FALSE(st.Connected);
  EXPECT_EQ(st.ServerAddr, "");
  EXPECT_EQ(st.TotalConns, 0);
  EXPECT_EQ(StopVPN(), "vpn is not running");

  // Failures leave the instance stopped; a following start works with fresh counters.
  tcp::acceptor busy(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const unsigned short busyPort = busy.local_endpoint().port();
  const std::string base =
      fmt::format(R"("server":"127.0.0.1:{}","serverName":"localhost")", server_->port());
  EXPECT_EQ(StartVPN(fmt::format(R"({{{},"uuid":"{}","localAddr":"127.0.0.1:{}"}})", base, kUser,
                                 busyPort)),
            fmt::format("listen 127.0.0.1:{}: address already in use", busyPort));
  EXPECT_TRUE(StartVPN("{").starts_with("invalid config JSON: "));
  EXPECT_TRUE(StartVPN(fmt::format(R"({{{},"uuid":"nope"}})", base)).starts_with("invalid uuid: "));
  EXPECT_FALSE(GetStatusDirect().Connected);
  const unsigned short again = freePort();
  ASSERT_EQ(StartVPN(serviceJson(again, "")), "");
  const StatusResponse fresh = GetStatusDirect();
  EXPECT_TRUE(fresh.Connected);
  EXPECT_EQ(fresh.TotalConns, 0);
  EXPECT_EQ(fresh.LocalAddr, fmt::format("127.0.0.1:{}", again));
  EXPECT_EQ(curl(again), kPage);
  EXPECT_EQ(StopVPN(), "");
}

}  // namespace
}  // namespace vestral::engine::testing
