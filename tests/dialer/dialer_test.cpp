/*
 * Tests Dial and DialWithTimeout, which open a TCP connection and run a TLS handshake whose
 * ClientHello follows a named browser profile. Local servers answer them: an echo server
 * (SslServer) set to one suite, group, version or ALPN list at a time; a silent listener that
 * keeps the first record it receives; and CutTls12Server, which stops partway through a TLS 1.2
 * handshake. Each test drives its coroutine to completion with net::runBlocking and then inspects
 * what the server recorded through nextSession. Certificates come from one shared test PKI, and
 * the fixture holds that PKI's CA file in a ScopedCertFile for the length of each test.
 */
#include "dialer/dialer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "support/tls_fingerprint.hpp"
#include "net/loop.hpp"
#include "net/tcp_conn.hpp"
#include "tls/scripted_server.hpp"
#include "tls/ssl_server.hpp"
#include "support/coro.hpp"
#include "tls/test_pki.hpp"

namespace vestral::dialer {
namespace {

using namespace std::chrono_literals;
using testing::CertFiles;
using testing::KeyType;
using testing::SslServer;
using testing::SslServerOptions;
using testing::TestPki;

// A function-local static, so one PKI is built on first use and shared by every test in the
// process.
TestPki& pki() {
  static TestPki p;
  return p;
}

const CertFiles& cert(KeyType type) {
  static std::map<KeyType, CertFiles> certs;
  auto it = certs.find(type);
  if (it == certs.end()) {
    it = certs.emplace(type, pki().leaf(fmt::format("dial{}", static_cast<int>(type)), type, {"tls.test"}, {"127.0.0.1"}))
             .first;
  }
  return it->second;
}

// An empty alpn leaves the profile's own ALPN list in the hello, and insecure defaults to false,
// so certificates are verified unless a test asks otherwise.
Config config(std::string serverName, Profile profile = "chrome", std::vector<std::string> alpn = {},
              bool insecure = false) {
  Config c;
  c.ServerName = std::move(serverName);
  c.Profile = std::move(profile);
  c.ALPN = std::move(alpn);
  c.Insecure = insecure;
  return c;
}

class Dialer : public ::testing::Test {
 protected:
  testing::ScopedCertFile roots_{pki().caFile()};
};

// Gives deterministic bytes that vary with position and seed, so a lost, repeated or reordered
// byte in an echo shows up. For example, seed 0 gives 0, 31, 62, and at index 9 gives 279 % 251 =
// 28.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) % 251);
  return s;
}

// Writes `data` while a second coroutine reads the echo back, both on the same connection.
asio::awaitable<std::string> echoConcurrently(std::shared_ptr<tls::TlsConn> conn, std::string data,
                                              std::size_t readSize = 8192) {
  using namespace asio::experimental::awaitable_operators;
  // Both lambdas capture got, data and conn by reference. This holds because the co_await below
  // finishes both coroutines before this frame returns.
  std::string got;
  // Writes in 50000-byte slices and stops at the first failed write, since later writes would fail
  // too.
  auto writer = [&]() -> asio::awaitable<void> {
    for (std::size_t at = 0; at < data.size(); at += 50000) {
      auto r = co_await conn->write(asBytes(std::string_view(data).substr(at, 50000)));
      EXPECT_TRUE(r.ok()) << describe(r.err);
      if (!r.ok()) co_return;
    }
  };
  // Reads until as many bytes have come back as were sent. A read error is recorded and ends the
  // reader early, and the caller then sees a short string.
  auto reader = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(readSize);
    while (got.size() < data.size()) {
      auto r = co_await conn->read(buf);
      if (!r.ok()) {
        ADD_FAILURE() << r.err->message();
        co_return;
      }
      got.append(reinterpret_cast<char*>(buf.data()), r.n);
    }
  };
  // The && operator runs writer and reader at once and finishes when both have, so the echoed
  // bytes are drained while sending goes on.
  co_await (writer() && reader());
  co_return got;
}

// For each TLS 1.3 suite the server allows only that suite and presents a certificate of the
// paired key type. Every profile must then agree on it, pick h2, echo 300000 bytes intact, and
// close with a close_notify the server records.
TEST_F(Dialer, EveryProfileWithEverySuite) {
  const std::tuple<const char*, std::uint16_t, KeyType> suites[] = {
      {"TLS_AES_128_GCM_SHA256", tls::kAes128GcmSha256, KeyType::kRsa2048},
      {"TLS_AES_256_GCM_SHA384", tls::kAes256GcmSha384, KeyType::kP256},
      {"TLS_CHACHA20_POLY1305_SHA256", tls::kChaCha20Poly1305Sha256, KeyType::kP384},
  };
  for (auto [suite, id, key] : suites) {
    SslServer server(SslServerOptions{.cert = cert(key), .ciphersuites = suite, .alpn = {"h2", "http/1.1"}});
    for (const auto& [profile, _] : profileMap) {
      SCOPED_TRACE(fmt::format("{} {}", profile, suite));
      net::runBlocking([&]() -> asio::awaitable<void> {
        auto conn = co_await Dial(server.address(), config("tls.test", profile));
        CO_ASSERT_TRUE(conn);
        EXPECT_EQ((*conn)->engine().cipherSuite(), id);
        // The random hello leaves ALPN out now and then.
        if (profile != "random" || !(*conn)->negotiatedProtocol().empty()) {
          EXPECT_EQ((*conn)->negotiatedProtocol(), "h2");
        }
        const std::string data = pattern(300000, id);
        EXPECT_TRUE(co_await echoConcurrently(*conn, data) == data);
        // close() returns no error on success, hence EXPECT_FALSE.
        EXPECT_FALSE((*conn)->close());
      }());
      // nextSession gives the server's account of the connection just closed; an empty error means
      // its side of the session ended without failure.
      const auto session = server.nextSession();
      EXPECT_EQ(session.error, "");
      EXPECT_TRUE(session.gotCloseNotify);
    }
  }
}

// The same checks over TLS 1.2, where suites are identified by their numeric ids and the ALPN list
// is forced rather than taken from the profile.
TEST_F(Dialer, Tls12EveryProfileWithEverySuite) {
  const std::tuple<const char*, std::uint16_t, KeyType> suites[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", 0xc02b, KeyType::kP256},
      {"ECDHE-ECDSA-AES256-GCM-SHA384", 0xc02c, KeyType::kP384},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", 0xcca9, KeyType::kP256},
      {"ECDHE-RSA-AES128-GCM-SHA256", 0xc02f, KeyType::kRsa2048},
      {"ECDHE-RSA-AES256-GCM-SHA384", 0xc030, KeyType::kRsa2048},
      {"ECDHE-RSA-CHACHA20-POLY1305", 0xcca8, KeyType::kRsa2048},
  };
  for (auto [suite, id, key] : suites) {
    SslServer server(SslServerOptions{
        .cert = cert(key), .cipherList = suite, .alpn = {"h2", "http/1.1"}, .maxVersion = TLS1_2_VERSION});
    for (const auto& [profile, _] : profileMap) {
      // The random hello draws which suites it offers, so a server limited to one suite may
      // rightly refuse it; the GnuTLS tests cover it with servers that keep a choice.
      if (profile == "random") continue;
      SCOPED_TRACE(fmt::format("{} {}", profile, suite));
      const Config cfg = config("tls.test", profile, {"h2", "http/1.1"});
      net::runBlocking([&]() -> asio::awaitable<void> {
        auto conn = co_await Dial(server.address(), cfg);
        CO_ASSERT_TRUE(conn);
        EXPECT_EQ((*conn)->engine().version(), 0x0303);
        EXPECT_EQ((*conn)->engine().cipherSuite(), id);
        EXPECT_EQ((*conn)->negotiatedProtocol(), "h2");
        const std::string data = pattern(100000, id);
        EXPECT_TRUE(co_await echoConcurrently(*conn, data) == data);
        EXPECT_FALSE((*conn)->close());
      }());
      const auto session = server.nextSession();
      EXPECT_EQ(session.error, "");
      EXPECT_TRUE(session.gotCloseNotify);
    }
  }
  // Certificate checks as for TLS 1.3.
  SslServer server(SslServerOptions{.cert = cert(KeyType::kP256), .maxVersion = TLS1_2_VERSION});
  net::runBlocking([&]() -> asio::awaitable<void> {
    // The message nests the handshake context around the verifier's reason, so callers see the
    // address and the failed check together.
    auto refused = co_await Dial(server.address(), config("wrong.test", "firefox"));
    CO_ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              fmt::format("fingerprinted tls handshake to {}: tls: failed to verify certificate: x509: certificate is "
                          "not valid for wrong.test",
                          server.address()));
    // With insecure set, the same name mismatch no longer stops the handshake, and data flows.
    auto accepted = co_await Dial(server.address(), config("wrong.test", "firefox", {}, true));
    CO_ASSERT_TRUE(accepted);
    EXPECT_TRUE(co_await echoConcurrently(*accepted, "ok") == "ok");
    (*accepted)->close();
  }());
}

// The server accepts only the P-256 group. A profile whose first key share is for another group
// must take a HelloRetryRequest and send a P-256 share, and either way secp256r1 is the group
// agreed.
TEST_F(Dialer, P256OnlyServerGetsHelloRetryWhereNeeded) {
  SslServer server(SslServerOptions{.cert = cert(KeyType::kP256), .groups = "P-256"});
  for (const auto& [profile, _] : profileMap) {
    SCOPED_TRACE(profile);
    net::runBlocking([&]() -> asio::awaitable<void> {
      auto conn = co_await Dial(server.address(), config("tls.test", profile));
      CO_ASSERT_TRUE(conn);
      EXPECT_EQ((*conn)->engine().group(), tls::kGroupSecp256r1);
      // Both Firefox profiles send a P-256 share up front; the others must be asked for one.
      if (!profile.starts_with("firefox") && profile != "random") {
        EXPECT_TRUE((*conn)->engine().helloRetried());
      }
      EXPECT_TRUE(co_await echoConcurrently(*conn, "retry") == "retry");
      (*conn)->close();
    }());
    EXPECT_EQ(server.nextSession().error, "");
  }
}

TEST_F(Dialer, VerificationFailuresAndInsecure) {
  // Static, so each certificate is issued once even when the test is repeated. The expired leaf is
  // issued with a -1h offset, so the verifier rejects it as expired.
  static const CertFiles expired = pki().leaf("dial-expired", KeyType::kP256, {"tls.test"}, {}, -1h);
  static const CertFiles foreign = pki().foreignLeaf("dial-foreign", {"tls.test"});
  struct Case {
    const char* name;
    const CertFiles& files;
    const char* serverName;
    const char* reason;
  };
  // Each case is first dialed with verification, which must fail with the shared prefix plus this
  // reason, and then dialed with insecure set, which must connect and echo.
  const Case cases[] = {
      {"wrong name", cert(KeyType::kP256), "wrong.test", "x509: certificate is not valid for wrong.test"},
      {"unknown CA", foreign, "tls.test", "x509: self-signed certificate in certificate chain"},
      {"expired", expired, "tls.test", "x509: certificate has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SslServer server(SslServerOptions{.cert = c.files});
    net::runBlocking([&]() -> asio::awaitable<void> {
      auto refused = co_await Dial(server.address(), config(c.serverName, "safari"));
      CO_ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(),
                fmt::format("fingerprinted tls handshake to {}: tls: failed to verify certificate: {}",
                            server.address(), c.reason));
      auto accepted =
          co_await Dial(server.address(), config(c.serverName, "safari", {}, true));
      CO_ASSERT_TRUE(accepted);
      EXPECT_TRUE(co_await echoConcurrently(*accepted, "ok") == "ok");
      (*accepted)->close();
    }());
  }
}

TEST_F(Dialer, ForcedAlpnIsNegotiated) {
  struct Case {
    std::vector<std::string> server, client;
    const char* expected;
  };
  // The server chooses by its own order of preference: in the third case it prefers http/1.1 even
  // though the client lists h2 first. With no common protocol the handshake still succeeds and
  // nothing is negotiated.
  const Case cases[] = {
      {{"h2", "http/1.1"}, {"h2"}, "h2"},
      {{"h2", "http/1.1"}, {"http/1.1"}, "http/1.1"},
      {{"http/1.1", "h2"}, {"h2", "http/1.1"}, "http/1.1"},
      {{"h2", "http/1.1"}, {}, "h2"},  // the browser's own list
      {{"h2"}, {"http/1.1"}, ""},      // no overlap: the server goes on without ALPN
  };
  for (const auto& c : cases) {
    SslServer server(SslServerOptions{.cert = cert(KeyType::kP256), .alpn = c.server});
    for (const char* profile : {"chrome", "firefox", "random"}) {
      SCOPED_TRACE(fmt::format("{} {}", profile, fmt::join(c.client, ",")));
      net::runBlocking([&]() -> asio::awaitable<void> {
        auto conn = co_await Dial(server.address(), config("tls.test", profile, c.client));
        CO_ASSERT_TRUE(conn);
        // Without a forced list the random hello may carry no ALPN at all.
        if (!c.client.empty() || std::string_view(profile) != "random" || !(*conn)->negotiatedProtocol().empty()) {
          EXPECT_EQ((*conn)->negotiatedProtocol(), c.expected);
        }
        (*conn)->close();
      }());
    }
  }
}

// The silent listener never answers, so each dial times out after 200ms while the listener keeps
// the first record it received. The parsed hello must carry record version 0x0301, the server name
// and the expected ALPN list, and for the profiles whose hello is fixed it must match a JA4
// fingerprint. "Firefox" with a capital letter, and an empty name, both give Chrome's fingerprint,
// so profile names match case-sensitively.
TEST_F(Dialer, ClientHelloOnTheWire) {
  // One expected fingerprint shared by every case that should dial as Chrome.
  constexpr const char* kChromeJa4 = "t13d1516h2_8daaf6152771_d8a2da3f94cd";
  struct Case {
    std::string profile;
    std::vector<std::string> alpn;
    std::vector<std::string> expectedAlpn;
    const char* ja4;  // null: not compared
  };
  const Case cases[] = {
      {"chrome", {"h2"}, {"h2"}, kChromeJa4},
      {"chrome", {}, {"h2", "http/1.1"}, kChromeJa4},
      {"Firefox", {}, {"h2", "http/1.1"}, kChromeJa4},  // unknown names dial as Chrome
      {"", {"h2", "http/1.1"}, {"h2", "http/1.1"}, kChromeJa4},
      {"firefox", {}, {"h2", "http/1.1"}, "t13d1715h2_5b57614c22b0_5c2c66f702b0"},
      {"firefox", {"http/1.1"}, {"http/1.1"}, nullptr},
      {"safari", {"h2"}, {"h2"}, "t13d2014h2_a09f3c656075_14788d8d241b"},
      {"edge", {}, {"h2", "http/1.1"}, "t13d1515h2_8daaf6152771_de4a06bb82e3"},
      {"random", {"h2", "http/1.1"}, {"h2", "http/1.1"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    testing::SilentServer listener;
    net::runBlocking([&]() -> asio::awaitable<void> {
      auto r = co_await DialWithTimeout(listener.address(), config("tls.test", c.profile, c.alpn), 200ms);
      EXPECT_FALSE(r);
    }());
    auto hello = testing::parseClientHelloRecord(listener.firstRecord());
    ASSERT_TRUE(hello) << hello.error().message();
    EXPECT_EQ(hello->recordVersion, 0x0301);
    EXPECT_EQ(hello->serverName, "tls.test");
    EXPECT_EQ(hello->alpn, c.expectedAlpn);
    if (c.ja4) {
      EXPECT_EQ(testing::ja4(*hello), c.ja4);
    }
  }
}

// The handshake must fail with a timeout near the 300ms deadline. The 290ms lower bound allows for
// timer slack, and the 5s upper bound shows that the deadline, not some longer wait, ended the
// dial.
TEST_F(Dialer, SilentServerFailsAtTheDeadline) {
  testing::SilentServer listener;
  net::runBlocking([&]() -> asio::awaitable<void> {
    const auto start = net::Clock::now();
    auto r = co_await DialWithTimeout(listener.address(), config("tls.test"), 300ms);
    const auto took = net::Clock::now() - start;
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isTimeout());
    EXPECT_TRUE(r.error().message().starts_with("fingerprinted tls handshake to " + listener.address() + ": "))
        << r.error().message();
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 5s);
  }());
}

// The port comes from an acceptor that is closed when its block ends, so nothing listens there and
// the TCP connect is refused. The error nests the dialer's "tcp dial" context around the connect
// error.
TEST_F(Dialer, TcpFailureAndTls12Server) {
  unsigned short port;
  {
    asio::io_context ctx;
    asio::ip::tcp::acceptor acc(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    port = acc.local_endpoint().port();
  }
  SslServer tls12(SslServerOptions{.cert = cert(KeyType::kP256), .maxVersion = TLS1_2_VERSION});
  net::runBlocking([&]() -> asio::awaitable<void> {
    const std::string addr = fmt::format("127.0.0.1:{}", port);
    auto r = co_await Dial(addr, config("tls.test"));
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("tcp dial {0}: dial tcp {0}: connect: connection refused", addr));
    // An ALPN list that cannot be encoded is refused before any byte goes out.
    const Config badAlpn = config("tls.test", "chrome", {"h2", std::string()});
    auto bad = co_await Dial(tls12.address(), badAlpn);
    CO_ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "apply fingerprinted hello spec: alpn protocol \"\" must be 1 to 255 bytes long");
    // A TLS 1.2 server gets its handshake.
    auto conn = co_await Dial(tls12.address(), config("tls.test", "edge"));
    CO_ASSERT_TRUE(conn);
    EXPECT_EQ((*conn)->engine().version(), 0x0303);
    (*conn)->close();
  }());
}

// One connection on loopback answered by the scripted TLS 1.2 server: its first flight cut after
// `cut` bytes (all of it when larger), then the client's flight read, then a close or silence.
class CutTls12Server {
 public:
  // Binding to port 0 on loopback lets the kernel pick a free port, which getsockname then reads
  // back. serve runs on its own thread so the test can dial from its loop meanwhile.
  CutTls12Server(std::size_t cut, bool close) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listenFd_, 4) != 0) {
      ADD_FAILURE() << "listen";
    }
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, cut, close] { serve(cut, close); });
  }
  // Shutting down the listening socket and the accepted socket wakes an accept or recv still
  // blocked in serve, so join can return. The descriptors are closed only after join, so the
  // thread never uses a closed one.
  ~CutTls12Server() {
    ::shutdown(listenFd_, SHUT_RDWR);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
    ::close(listenFd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // Reads until one whole TLS record has arrived: a 5-byte header whose bytes 3 and 4 give the
  // body length big-endian. For example, length bytes 0x02 0x00 mean a 512-byte body, so reading
  // stops at 517 bytes.
  void serve(std::size_t cut, bool close) {
    fd_ = ::accept(listenFd_, nullptr, nullptr);
    if (fd_ < 0) return;
    Bytes hello;
    std::uint8_t buf[4096];
    while (hello.size() < 5 || hello.size() < 5 + ((std::size_t{hello[3]} << 8) | hello[4])) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return;
      hello.insert(hello.end(), buf, buf + n);
    }
    testing::ScriptedServer12 server;
    server.certFile = cert(KeyType::kP256).cert;
    server.keyFile = cert(KeyType::kP256).key;
    // Builds the full first flight of a TLS 1.2 server for this ClientHello; if that fails, the
    // connection is left without a reply.
    auto flight = server.respond(hello);
    if (!flight) return;
    // With cut at SIZE_MAX, or at any value past the flight's end, the whole flight is sent.
    const std::size_t n = std::min(cut, flight->size());
    (void)::send(fd_, flight->data(), n, MSG_NOSIGNAL);
    // Only a complete flight lets the client answer, so the single recv takes its key exchange and
    // Finished before the stream ends or stalls.
    if (n == flight->size()) (void)::recv(fd_, buf, sizeof buf, 0);  // the client's key exchange and Finished
    // Closing makes the client see end of stream partway through the handshake. Otherwise the loop
    // below reads until the client goes away, so the client waits for its deadline.
    if (close) {
      ::shutdown(fd_, SHUT_RDWR);
      return;
    }
    while (::recv(fd_, buf, sizeof buf, 0) > 0) {
    }
  }

  int listenFd_ = -1;
  // The accepted connection, -1 until accept returns; the destructor uses it to wake the serving
  // thread.
  int fd_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
};

TEST_F(Dialer, Tls12ServerThatStopsMidHandshake) {
  struct Case {
    const char* name;
    std::size_t cut;
    bool close;
  };
  // Closing cases must name the early close in the error. Stalling cases must time out no sooner
  // than 390ms into the 400ms deadline.
  const Case cases[] = {
      {"stream ends inside the ServerHello", 30, true},
      {"stream ends inside the certificate", 300, true},
      {"stream ends before ChangeCipherSpec", SIZE_MAX, true},
      {"server stalls inside the first flight", 300, false},
      {"server stalls before ChangeCipherSpec", SIZE_MAX, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CutTls12Server server(c.cut, c.close);
    net::runBlocking([&]() -> asio::awaitable<void> {
      const auto start = net::Clock::now();
      auto r = co_await DialWithTimeout(server.address(), config("tls.test", "chrome"), 400ms);
      CO_ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with("fingerprinted tls handshake to " + server.address() + ": "))
          << r.error().message();
      if (c.close) {
        EXPECT_NE(r.error().message().find("server closed the connection during the handshake"), std::string::npos)
            << r.error().message();
      } else {
        EXPECT_TRUE(r.error().isTimeout()) << r.error().message();
        EXPECT_GE(net::Clock::now() - start, 390ms);
      }
    }());
  }
}

// Returns the first integer in the file, or 0 when it cannot be read.
int readLimit(const char* path) {
  std::ifstream f(path);
  int v = 0;
  f >> v;
  return v;
}

// Checks that the dialer sets TCP_NODELAY on its socket and asks for kSocketBufferBytes of receive
// and send buffer. For example, with a 212992 cap below the request, getsockopt reports 425984.
TEST_F(Dialer, SocketOptions) {
  SslServer server(SslServerOptions{.cert = cert(KeyType::kP256)});
  net::runBlocking([&]() -> asio::awaitable<void> {
    auto conn = co_await Dial(server.address(), config("127.0.0.1"));
    CO_ASSERT_TRUE(conn);
    // inner() gives the transport under TLS; the cast must succeed before the raw descriptor can
    // be read from a TcpConn.
    auto* tcp = dynamic_cast<net::TcpConn*>((*conn)->inner().get());
    CO_ASSERT_TRUE(tcp);
    const int fd = tcp->socket().native_handle();
    int v = 0;
    socklen_t len = sizeof v;
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len);
    EXPECT_NE(v, 0);
    // Linux doubles the requested size and caps it at the system maximum.
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &len);
    EXPECT_EQ(v, 2 * std::min(kSocketBufferBytes, readLimit("/proc/sys/net/core/rmem_max")));
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, &len);
    EXPECT_EQ(v, 2 * std::min(kSocketBufferBytes, readLimit("/proc/sys/net/core/wmem_max")));
    (*conn)->close();
  }());
}

// A read past its deadline must fail as a timeout without spoiling the connection: once the
// deadline is cleared, the same connection still echoes.
TEST_F(Dialer, ReadDeadlineReachesTheSocket) {
  SslServer server(SslServerOptions{.cert = cert(KeyType::kP256)});
  net::runBlocking([&]() -> asio::awaitable<void> {
    auto conn = co_await Dial(server.address(), config("tls.test"));
    CO_ASSERT_TRUE(conn);
    (*conn)->setReadDeadline(net::deadlineAfter(100ms));
    std::array<std::uint8_t, 16> buf{};
    auto r = co_await (*conn)->read(buf);  // the echo server says nothing until we write
    EXPECT_TRUE(r.err && r.err->isTimeout()) << describe(r.err);
    (*conn)->setReadDeadline(net::kNoDeadline);
    EXPECT_TRUE(co_await echoConcurrently(*conn, "still usable") == "still usable");
    (*conn)->close();
  }());
}

// The first server asks for a key update after its first echo, so the three echoes span new keys,
// which explains bytesEchoed being 3 × 40000. After closeWrite a read must end at end of stream,
// and a write must fail. The second server closes after its first echo; a read after our own
// close() reports closed, not end of stream.
TEST_F(Dialer, KeyUpdateAndCloseNotify) {
  SslServer server(SslServerOptions{.cert = cert(KeyType::kP256), .requestKeyUpdate = true});
  SslServer closing(SslServerOptions{.cert = cert(KeyType::kP256), .closeAfterFirstEcho = true});
  net::runBlocking([&]() -> asio::awaitable<void> {
    auto conn = co_await Dial(server.address(), config("tls.test"));
    CO_ASSERT_TRUE(conn);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(co_await echoConcurrently(*conn, pattern(40000, i)) == pattern(40000, i));
    // Half-close: our close_notify ends the server's reads, the server answers with its own.
    EXPECT_FALSE(co_await (*conn)->closeWrite());
    std::array<std::uint8_t, 16> buf{};
    auto r = co_await (*conn)->read(buf);
    EXPECT_TRUE(r.err && r.err->isEndOfStream()) << describe(r.err);
    auto w = co_await (*conn)->write(asBytes(std::string_view("late")));
    EXPECT_FALSE(w.ok());
    (*conn)->close();

    auto second = co_await Dial(closing.address(), config("tls.test"));
    CO_ASSERT_TRUE(second);
    EXPECT_TRUE(co_await echoConcurrently(*second, "bye") == "bye");
    r = co_await (*second)->read(buf);
    EXPECT_TRUE(r.err && r.err->isEndOfStream()) << describe(r.err);
    (*second)->close();
    r = co_await (*second)->read(buf);
    EXPECT_TRUE(r.err && r.err->isClosed());
  }());
  const auto s = server.nextSession();
  EXPECT_EQ(s.error, "");
  EXPECT_TRUE(s.gotCloseNotify);
  EXPECT_EQ(s.bytesEchoed, 120000u);
}

// Records are decrypted straight into a read's buffer while they fit there, and otherwise in the
// connection's own buffer and copied out: reads of every size get the bytes in order, across the
// key update the server asks for after its first echo (first read with the largest buffer).
TEST_F(Dialer, ReadsOfAnySizeGetTheBytesInOrder) {
  SslServer server(SslServerOptions{.cert = cert(KeyType::kP256), .requestKeyUpdate = true});
  net::runBlocking([&]() -> asio::awaitable<void> {
    auto conn = co_await Dial(server.address(), config("tls.test"));
    CO_ASSERT_TRUE(conn);
    unsigned seed = 0;
    // The sizes fall on both sides of 16384, the largest plaintext a TLS record holds. 16384 and
    // larger buffers take whole records directly, while 1, 100 and 16383 force decrypting into the
    // connection's buffer and copying out in pieces.
    for (const std::size_t readSize : {300000, 16384, 16401, 1, 100, 16383, 50000}) {
      const std::string data = pattern(120000, seed++);
      EXPECT_TRUE(co_await echoConcurrently(*conn, data, readSize) == data) << "read size " << readSize;
    }
    (*conn)->close();
  }());
  EXPECT_EQ(server.nextSession().error, "");
}

// A connection dialed on one loop and handed to another goes on where it stopped: the echo of
// bytes sent before the move arrives after it, records keep their sequence, and close_notify
// still goes out. The dialing loop has nothing of it left.
TEST_F(Dialer, ConnectionMovesToAnotherLoop) {
  SslServer server(SslServerOptions{.cert = cert(KeyType::kP256)});
  net::LoopThread dialing;
  // runOn runs the coroutine on the dialing loop's thread and returns its result here. After
  // detach the connection no longer owns its socket, so the read that follows must report closed.
  auto detached = net::runOn(dialing.context(), [&]() -> asio::awaitable<Result<tls::DetachedTls>> {
    auto conn = co_await Dial(server.address(), config("tls.test"));
    if (!conn) co_return unexpected(conn.error());
    auto w = co_await (*conn)->write(asBytes(std::string_view("before the move")));
    EXPECT_TRUE(w.ok()) << describe(w.err);
    auto d = (*conn)->detach();
    std::array<std::uint8_t, 4> buf{};
    auto r = co_await (*conn)->read(buf);
    EXPECT_TRUE(r.err && r.err->isClosed()) << describe(r.err);
    co_return d;
  }());
  // The dialing loop is stopped before adoption, so the adopted connection can depend on nothing
  // left in it.
  dialing.stop();
  ASSERT_TRUE(detached) << detached.error().message();
  net::runBlocking([&]() -> asio::awaitable<void> {
    // adopt rebuilds a TlsConn from the detached state on this loop's executor, keeping the record
    // sequence numbers, so the server accepts the next records.
    auto conn = tls::TlsConn::adopt(co_await asio::this_coro::executor, std::move(*detached));
    CO_ASSERT_TRUE(conn);
    std::string got;
    std::array<std::uint8_t, 64> buf{};
    // Fifteen is the length of "before the move", the bytes written before detaching, whose echo
    // arrives only now.
    while (got.size() < 15) {
      auto r = co_await (*conn)->read(buf);
      CO_ASSERT_TRUE(r.ok());
      got.append(reinterpret_cast<char*>(buf.data()), r.n);
    }
    EXPECT_EQ(got, "before the move");
    EXPECT_TRUE(co_await echoConcurrently(*conn, pattern(100000, 7)) == pattern(100000, 7));
    EXPECT_FALSE((*conn)->close());
  }());
  const auto s = server.nextSession();
  EXPECT_EQ(s.error, "");
  EXPECT_TRUE(s.gotCloseNotify);
  // 15 bytes before the move plus the 100000-byte echo after it give 100015.
  EXPECT_EQ(s.bytesEchoed, 100015u);
}

}  // namespace
}  // namespace vestral::dialer
