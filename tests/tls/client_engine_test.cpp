#include "tls/client_engine.hpp"

#include <functional>
#include <cstring>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "ssl_server.hpp"
#include "tls/hello/profile.hpp"
#include "tls/system_trust.hpp"
#include "test_pki.hpp"

#include "alloc_counter.hpp"

namespace vestral::tls {
namespace {

using testing::CertFiles;
using testing::KeyType;
using testing::MemoryServer;
using testing::SslServerOptions;
using testing::TestPki;

class SeededRandom final : public RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed) : gen_(seed) {}
  Status fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = static_cast<std::uint8_t>(gen_());
    return {};
  }

 private:
  std::mt19937_64 gen_;
};

TestPki& pki() {
  static TestPki p;
  return p;
}

const CertFiles& certFor(KeyType type) {
  static std::map<KeyType, CertFiles> certs;
  auto it = certs.find(type);
  if (it == certs.end()) {
    it = certs.emplace(type, pki().leaf(fmt::format("leaf{}", static_cast<int>(type)), type, {"tls.test"}, {"127.0.0.1"}))
             .first;
  }
  return it->second;
}

// A client engine and an in-memory libssl server with a pump between them.
struct Harness {
  explicit Harness(SslServerOptions options, ProfileId profile = ProfileId::kFirefox, std::string name = "tls.test",
                   bool insecure = false, std::uint64_t seed = 7)
      : server(options),
        random(seed),
        client(ClientSettings{.serverName = std::move(name),
                              .alpn = std::nullopt,
                              .insecure = insecure,
                              .verifier = systemTrust(),
                              .clock = systemClock()},
               makeHelloBuilder(profile, random), random) {}

  Harness(SslServerOptions options, ClientSettings settings, ProfileId profile)
      : server(options), random(7), client(std::move(settings), makeHelloBuilder(profile, random), random) {}

  Bytes clientOutput() {
    Bytes out;
    client.takeOutput(out);
    return out;
  }
  // Runs the handshake; `tamper` may change each server flight before the client sees it.
  Status handshake(const std::function<void(Bytes&)>& tamper = nullptr) {
    if (auto s = client.start(); !s) return s;
    for (int round = 0; round < 10 && !client.handshakeComplete(); ++round) {
      Bytes fromServer = server.exchange(clientOutput());
      if (tamper) tamper(fromServer);
      if (fromServer.empty()) break;
      if (auto s = client.feed(fromServer); !s) return s;
    }
    Bytes after = server.exchange(clientOutput());  // the client's Finished; tickets come back
    pending.insert(pending.end(), after.begin(), after.end());
    if (!client.handshakeComplete()) return unexpected(Error("handshake did not finish"));
    return {};
  }
  std::string serverRead() {
    std::string got;
    char buf[65536];
    int n;
    while ((n = SSL_read(server.ssl(), buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    return got;
  }
  void serverWrite(std::string_view data) {
    ASSERT_EQ(SSL_write(server.ssl(), data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
  }
  // Feeds what the server sent, reading plaintext out whenever the input buffer is full.
  std::string clientRead() {
    Bytes fromServer = std::move(pending);
    pending.clear();
    const Bytes more = server.drain();
    fromServer.insert(fromServer.end(), more.begin(), more.end());
    std::string got;
    std::uint8_t buf[1000];  // smaller than a record, so records are read in pieces
    auto drainPlain = [&] {
      while (std::size_t n = client.readPlaintext(buf)) got.append(reinterpret_cast<char*>(buf), n);
    };
    ByteView rest(fromServer);
    while (!rest.empty()) {
      auto space = client.inputSpace();
      if (space.empty()) {
        drainPlain();
        continue;
      }
      const std::size_t n = std::min(space.size(), rest.size());
      std::memcpy(space.data(), rest.data(), n);
      rest = rest.subspan(n);
      if (!client.commitInput(n)) break;
      drainPlain();
    }
    drainPlain();
    return got;
  }

  MemoryServer server;
  Bytes pending;  // server bytes the client has not seen yet
  SeededRandom random;
  ClientEngine client;
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

TEST(ClientEngine, HandshakeAndDataForEverySuiteAndKey) {
  const std::pair<const char*, std::uint16_t> suites[] = {
      {"TLS_AES_128_GCM_SHA256", kAes128GcmSha256},
      {"TLS_AES_256_GCM_SHA384", kAes256GcmSha384},
      {"TLS_CHACHA20_POLY1305_SHA256", kChaCha20Poly1305Sha256},
  };
  for (auto [name, id] : suites) {
    for (KeyType key : {KeyType::kRsa2048, KeyType::kP256, KeyType::kP384}) {
      SCOPED_TRACE(fmt::format("{} key {}", name, static_cast<int>(key)));
      testing::ScopedCertFile roots(pki().caFile());
      Harness h(SslServerOptions{.cert = certFor(key), .ciphersuites = name});
      ASSERT_TRUE(h.handshake()) << describe(h.client.error());
      EXPECT_EQ(h.client.cipherSuite(), id);
      // Larger than a record in both directions.
      const std::string up = pattern(40000), down = pattern(70000);
      ASSERT_TRUE(h.client.send(asBytes(up)));
      h.server.exchange(h.clientOutput());
      EXPECT_TRUE(h.serverRead() == up);
      h.serverWrite(down);
      EXPECT_TRUE(h.clientRead() == down) << describe(h.client.error());
    }
  }
}

TEST(ClientEngine, ServerBytesOneAtATime) {
  testing::ScopedCertFile roots(pki().caFile());
  Harness h(SslServerOptions{.cert = certFor(KeyType::kP256)});
  ASSERT_TRUE(h.client.start());
  Bytes flight = h.server.exchange(h.clientOutput());
  for (std::uint8_t b : flight) ASSERT_TRUE(h.client.feed(ByteView(&b, 1)));
  EXPECT_TRUE(h.client.handshakeComplete());
}

TEST(ClientEngine, HelloRetryRequestForAGroupWithoutShare) {
  testing::ScopedCertFile roots(pki().caFile());
  for (ProfileId profile : {ProfileId::kChrome, ProfileId::kSafari, ProfileId::kEdge, ProfileId::kFirefox}) {
    SCOPED_TRACE(static_cast<int>(profile));
    Harness h(SslServerOptions{.cert = certFor(KeyType::kP256), .groups = "P-384"}, profile);
    ASSERT_TRUE(h.handshake()) << describe(h.client.error());
    EXPECT_TRUE(h.client.helloRetried());
    EXPECT_EQ(h.client.group(), kGroupSecp384r1);
    ASSERT_TRUE(h.client.send(asBytes(std::string_view("after retry"))));
    h.server.exchange(h.clientOutput());
    EXPECT_EQ(h.serverRead(), "after retry");
  }
}

// The ServerHello fields a test may change.
struct ServerHelloFields {
  std::uint16_t version = 0;
  Bytes random, sessionId;
  std::uint16_t suite = 0;
  std::uint8_t compression = 0;
  std::vector<std::pair<std::uint16_t, Bytes>> extensions;
};

ServerHelloFields parseServerHello(ByteView body) {
  ServerHelloFields f;
  ByteReader r(body), sid, exts;
  ByteView random;
  r.u16(f.version);
  r.bytes(32, random);
  f.random.assign(random.begin(), random.end());
  r.prefixed8(sid);
  f.sessionId.assign(sid.rest().begin(), sid.rest().end());
  r.u16(f.suite);
  r.u8(f.compression);
  r.prefixed16(exts);
  while (!exts.empty()) {
    std::uint16_t type = 0;
    ByteReader b;
    exts.u16(type);
    exts.prefixed16(b);
    f.extensions.emplace_back(type, Bytes(b.rest().begin(), b.rest().end()));
  }
  return f;
}

Bytes serverHelloRecord(const ServerHelloFields& f) {
  Bytes out;
  ByteWriter w(out);
  w.u8(22);
  w.u16(0x0303);
  w.prefixed16([&](ByteWriter& rec) {
    rec.u8(2);
    rec.prefixed24([&](ByteWriter& b) {
      b.u16(f.version);
      b.bytes(f.random);
      b.prefixed8([&](ByteWriter& s) { s.bytes(f.sessionId); });
      b.u16(f.suite);
      b.u8(f.compression);
      b.prefixed16([&](ByteWriter& e) {
        for (const auto& [type, body] : f.extensions) {
          e.u16(type);
          e.prefixed16([&](ByteWriter& x) { x.bytes(body); });
        }
      });
    });
  });
  return out;
}

// Replaces the ServerHello record at the front of the server's flight.
void rewriteServerHello(Bytes& flight, const std::function<void(ServerHelloFields&)>& change) {
  ASSERT_GE(flight.size(), 9u);
  ASSERT_EQ(flight[0], 22);
  const std::size_t recordLen = 5 + ((std::size_t{flight[3]} << 8) | flight[4]);
  ServerHelloFields f = parseServerHello(ByteView(flight).subspan(9, recordLen - 9));
  change(f);
  Bytes rewritten = serverHelloRecord(f);
  rewritten.insert(rewritten.end(), flight.begin() + static_cast<std::ptrdiff_t>(recordLen), flight.end());
  flight = std::move(rewritten);
}

void setExtension(ServerHelloFields& f, std::uint16_t type, Bytes body) {
  for (auto& [t, b] : f.extensions) {
    if (t == type) {
      b = std::move(body);
      return;
    }
  }
  f.extensions.emplace_back(type, std::move(body));
}

TEST(ClientEngine, RefusesServerHelloChoicesTheHelloDidNotAllow) {
  testing::ScopedCertFile roots(pki().caFile());
  struct Case {
    const char* name;
    std::function<void(ServerHelloFields&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"unknown suite", [](auto& f) { f.suite = 0x1304; }, "cipher suite 0x1304, which the hello did not offer"},
      {"TLS 1.2 suite under TLS 1.3", [](auto& f) { f.suite = 0xc02f; }, "cipher suite 0xc02f"},
      {"TLS 1.2 in supported_versions", [](auto& f) { setExtension(f, 43, {3, 3}); },
       "TLS 1.2 in supported_versions, which only TLS 1.3 uses"},
      {"unknown version", [](auto& f) { setExtension(f, 43, {0x7f, 0x1c}); }, "protocol version 0x7f1c"},
      {"no supported_versions",
       [](auto& f) { std::erase_if(f.extensions, [](auto& e) { return e.first == 43; }); },
       "cipher suite 0x1301 for TLS 1.2"},  // a TLS 1.2 ServerHello with a TLS 1.3 suite
      {"session id not echoed", [](auto& f) { f.sessionId[0] ^= 1; }, "did not echo the session id"},
      {"group without a share", [](auto& f) { setExtension(f, 51, {0, 0x18, 0, 1, 4}); }, "group 0x0018, for which the hello sent no key share"},
      {"bad key share", [](auto& f) { setExtension(f, 51, {0, 0x17, 0, 2, 4, 1}); }, "invalid server key share"},
      {"extension never offered", [](auto& f) { setExtension(f, 0x1234, {}); }, "unexpected extension 4660 in ServerHello"},
      {"pre_shared_key never offered", [](auto& f) { setExtension(f, 41, {0, 0}); }, "PSK"},
      {"compression", [](auto& f) { f.compression = 1; }, "compression method"},
      {"repeated extension", [](auto& f) { f.extensions.push_back(f.extensions.front()); }, "malformed ServerHello extensions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(SslServerOptions{.cert = certFor(KeyType::kP256)});
    auto s = h.handshake([&, first = true](Bytes& flight) mutable {
      if (first) rewriteServerHello(flight, c.change);
      first = false;
    });
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find(c.error), std::string::npos) << s.error().message();
    // The client tells the server with an alert record.
    Bytes out = h.clientOutput();
    ASSERT_GE(out.size(), 7u);
    EXPECT_TRUE(out[0] == 21 || out[0] == 23);
  }
}

struct Suite12 {
  const char* openssl;
  std::uint16_t id;
  KeyType key;
};
constexpr Suite12 kSuites12[] = {
    {"ECDHE-ECDSA-AES128-GCM-SHA256", 0xc02b, KeyType::kP256},
    {"ECDHE-ECDSA-AES256-GCM-SHA384", 0xc02c, KeyType::kP384},
    {"ECDHE-ECDSA-CHACHA20-POLY1305", 0xcca9, KeyType::kP256},
    {"ECDHE-RSA-AES128-GCM-SHA256", 0xc02f, KeyType::kRsa2048},
    {"ECDHE-RSA-AES256-GCM-SHA384", 0xc030, KeyType::kRsa2048},
    {"ECDHE-RSA-CHACHA20-POLY1305", 0xcca8, KeyType::kRsa2048},
};

SslServerOptions tls12Server(const Suite12& suite) {
  return SslServerOptions{.cert = certFor(suite.key), .cipherList = suite.openssl, .maxVersion = TLS1_2_VERSION};
}

TEST(ClientEngine12, HandshakeAndDataForEverySuite) {
  testing::ScopedCertFile roots(pki().caFile());
  for (const auto& suite : kSuites12) {
    SCOPED_TRACE(suite.openssl);
    Harness h(tls12Server(suite));
    ASSERT_TRUE(h.handshake()) << describe(h.client.error());
    EXPECT_EQ(h.client.version(), 0x0303);
    EXPECT_EQ(h.client.cipherSuite(), suite.id);
    EXPECT_TRUE(h.client.extendedMasterSecret());
    const std::string up = pattern(40000), down = pattern(70000);
    ASSERT_TRUE(h.client.send(asBytes(up)));
    h.server.exchange(h.clientOutput());
    EXPECT_TRUE(h.serverRead() == up);
    h.serverWrite(down);
    EXPECT_TRUE(h.clientRead() == down) << describe(h.client.error());
    // Our close_notify reaches the server as the end of the stream.
    ASSERT_TRUE(h.client.sendCloseNotify());
    h.server.exchange(h.clientOutput());
    char c;
    EXPECT_EQ(SSL_read(h.server.ssl(), &c, 1), 0);
    EXPECT_EQ(SSL_get_error(h.server.ssl(), 0), SSL_ERROR_ZERO_RETURN);
  }
}

TEST(ClientEngine12, CurvesAndMasterSecretForms) {
  testing::ScopedCertFile roots(pki().caFile());
  struct Case {
    const char* groups;
    std::uint16_t group;
    bool ems;
  };
  const Case cases[] = {{"X25519", kGroupX25519, true},
                        {"P-256", kGroupSecp256r1, true},
                        {"P-384", kGroupSecp384r1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.groups);
    auto options = tls12Server(kSuites12[3]);
    options.groups = c.groups;
    options.noExtendedMasterSecret = !c.ems;
    Harness h(options, ProfileId::kChrome);
    ASSERT_TRUE(h.handshake()) << describe(h.client.error());
    EXPECT_EQ(h.client.group(), c.group);
    EXPECT_EQ(h.client.extendedMasterSecret(), c.ems);
    h.serverWrite("both keys agree");
    EXPECT_EQ(h.clientRead(), "both keys agree");
  }
}

TEST(ClientEngine12, ServerBytesOneAtATime) {
  testing::ScopedCertFile roots(pki().caFile());
  Harness h(tls12Server(kSuites12[0]));
  ASSERT_TRUE(h.client.start());
  for (int round = 0; round < 3 && !h.client.handshakeComplete(); ++round) {
    const Bytes flight = h.server.exchange(h.clientOutput());
    for (std::uint8_t b : flight) ASSERT_TRUE(h.client.feed(ByteView(&b, 1))) << describe(h.client.error());
  }
  EXPECT_TRUE(h.client.handshakeComplete());
}

// The random hello lists TLS 1.2 suites the engine implements and nothing else, so a server that
// speaks only TLS 1.2 and insists on any suite the hello offers completes the handshake.
TEST(ClientEngine12, RandomHelloFinishesWithEveryTls12SuiteItOffers) {
  testing::ScopedCertFile roots(pki().caFile());
  for (const auto& suite : kSuites12) {
    // Two draws of each family of random layouts that offer this suite.
    std::vector<std::uint64_t> seeds;
    int perFamily[2] = {0, 0};
    for (std::uint64_t seed = 1; seeds.size() < 4 && seed < 1000; ++seed) {
      SeededRandom r(seed);
      const auto layout = hello::drawRandomLayout(r);
      const bool chromium = layout->cipherSuites.front() == hello::kGrease;
      const auto& offered = layout->cipherSuites;
      if (std::find(offered.begin(), offered.end(), suite.id) == offered.end() || perFamily[chromium] == 2) continue;
      ++perFamily[chromium];
      seeds.push_back(seed);
    }
    ASSERT_EQ(seeds.size(), 4u);
    for (std::uint64_t seed : seeds) {
      SCOPED_TRACE(fmt::format("{} seed {}", suite.openssl, seed));
      Harness h(tls12Server(suite), ProfileId::kRandom, "tls.test", false, seed);
      ASSERT_TRUE(h.handshake()) << describe(h.client.error());
      EXPECT_EQ(h.client.version(), 0x0303);
      EXPECT_EQ(h.client.cipherSuite(), suite.id);
      h.serverWrite("random hello, TLS 1.2");
      EXPECT_EQ(h.clientRead(), "random hello, TLS 1.2");
    }
  }
}

TEST(ClientEngine12, SuitesOfferedButNotImplementedFailCleanly) {
  testing::ScopedCertFile roots(pki().caFile());
  const std::tuple<const char*, const char*, KeyType> cases[] = {
      {"ECDHE-RSA-AES128-SHA", "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA (0xc013)", KeyType::kRsa2048},
      {"ECDHE-ECDSA-AES256-SHA", "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA (0xc00a)", KeyType::kP256},
      {"AES128-GCM-SHA256", "TLS_RSA_WITH_AES_128_GCM_SHA256 (0x009c)", KeyType::kRsa2048},
      {"AES256-SHA", "TLS_RSA_WITH_AES_256_CBC_SHA (0x0035)", KeyType::kRsa2048},
  };
  for (const auto& [cipher, name, key] : cases) {
    SCOPED_TRACE(cipher);
    Harness h(SslServerOptions{.cert = certFor(key), .cipherList = cipher, .maxVersion = TLS1_2_VERSION},
              ProfileId::kSafari);
    auto s = h.handshake();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), fmt::format("tls: server selected cipher suite {}, which this client does not implement", name));
    EXPECT_EQ(h.clientOutput(), (Bytes{21, 3, 3, 0, 2, 2, 40}));
  }
}

TEST(ClientEngine12, HelloRequestIsRefused) {
  testing::ScopedCertFile roots(pki().caFile());
  Harness h(tls12Server(kSuites12[0]));
  ASSERT_TRUE(h.handshake());
  h.clientRead();
  ASSERT_EQ(SSL_renegotiate(h.server.ssl()), 1);
  SSL_do_handshake(h.server.ssl());
  auto s = h.client.feed(h.server.drain());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "tls: server asked to renegotiate, which this client refuses");
  // A fatal no_renegotiation alert, under the record keys.
  const Bytes alert = h.clientOutput();
  ASSERT_GE(alert.size(), 5u);
  EXPECT_EQ(alert[0], 21);
  h.server.exchange(alert);
  EXPECT_NE(SSL_get_shutdown(h.server.ssl()) & SSL_RECEIVED_SHUTDOWN, 0);
}

TEST(ClientEngine, TamperedRecordFailsAuthentication) {
  testing::ScopedCertFile roots(pki().caFile());
  Harness h(SslServerOptions{.cert = certFor(KeyType::kP256)});
  auto s = h.handshake([](Bytes& flight) { flight[flight.size() - 3] ^= 0x40; });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "tls: record authentication failed");
}

TEST(ClientEngine, ServerAlertBecomesError) {
  testing::ScopedCertFile roots(pki().caFile());
  Harness h(SslServerOptions{.cert = certFor(KeyType::kP256), .requireClientCert = true});
  ASSERT_TRUE(h.handshake());  // the server answers our empty Certificate after our Finished
  EXPECT_FALSE(h.client.feed(h.pending));
  ASSERT_TRUE(h.client.error());
  EXPECT_EQ(h.client.error()->message(), "tls: server sent alert: certificate required");
}

TEST(ClientEngine, KeyUpdateRequestedByServerIsAnswered) {
  testing::ScopedCertFile roots(pki().caFile());
  Harness h(SslServerOptions{.cert = certFor(KeyType::kP256)});
  ASSERT_TRUE(h.handshake());
  ASSERT_EQ(SSL_key_update(h.server.ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
  h.serverWrite("new keys");
  EXPECT_EQ(h.clientRead(), "new keys");
  // Our answer and data under our new key must both reach the server.
  ASSERT_TRUE(h.client.send(asBytes(std::string_view("reply"))));
  h.server.exchange(h.clientOutput());
  EXPECT_EQ(h.serverRead(), "reply");
  // And our own update, asking for theirs.
  ASSERT_TRUE(h.client.sendKeyUpdate(true));
  ASSERT_TRUE(h.client.send(asBytes(std::string_view("again"))));
  h.server.exchange(h.clientOutput());
  EXPECT_EQ(h.serverRead(), "again");
  h.serverWrite("still fine");
  EXPECT_EQ(h.clientRead(), "still fine");
}

// Application data decrypted straight into the reader's span: the records that fit land there in
// order, the session tickets before them are handled and not counted, the first record that does
// not fit stays in place; a tampered record fails there as in place.
TEST(ClientEngine, DirectPlaintext) {
  testing::ScopedCertFile roots(pki().caFile());
  Harness h(SslServerOptions{.cert = certFor(KeyType::kP256)});
  ASSERT_TRUE(h.handshake());
  const std::string first = pattern(100);
  const std::string second = pattern(16384);
  h.serverWrite(first);
  h.serverWrite(second);
  h.serverWrite("does not fit");
  Bytes fromServer = std::move(h.pending);
  const Bytes more = h.server.drain();
  fromServer.insert(fromServer.end(), more.begin(), more.end());
  std::string out(first.size() + second.size() + 5, '\0');
  h.client.directPlaintext(std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  ASSERT_TRUE(h.client.feed(fromServer));
  ASSERT_EQ(h.client.takeDirect(), first.size() + second.size());
  EXPECT_TRUE(out.starts_with(first + second));
  EXPECT_EQ(h.client.plaintextSize(), 12u);
  EXPECT_EQ(h.clientRead(), "does not fit");

  h.serverWrite("tampered");
  Bytes record = h.server.drain();
  record[record.size() - 1] ^= 1;
  h.client.directPlaintext(std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  auto s = h.client.feed(record);
  EXPECT_EQ(h.client.takeDirect(), 0u);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "tls: record authentication failed");
}

TEST(ClientEngine, CloseNotifyBothWays) {
  testing::ScopedCertFile roots(pki().caFile());
  Harness h(SslServerOptions{.cert = certFor(KeyType::kP256)});
  ASSERT_TRUE(h.handshake());
  h.serverWrite("last words");
  SSL_shutdown(h.server.ssl());
  EXPECT_EQ(h.clientRead(), "last words");
  EXPECT_TRUE(h.client.peerClosed());
  ASSERT_TRUE(h.client.sendCloseNotify());
  EXPECT_FALSE(h.client.send(asBytes(std::string_view("x"))));
  h.server.exchange(h.clientOutput());
  EXPECT_EQ(SSL_get_shutdown(h.server.ssl()) & SSL_RECEIVED_SHUTDOWN, SSL_RECEIVED_SHUTDOWN);
}

TEST(ClientEngine, CertificateChecksAndInsecure) {
  testing::ScopedCertFile roots(pki().caFile());
  static const CertFiles expired = pki().leaf("expired", KeyType::kP256, {"tls.test"}, {}, std::chrono::hours(-1));
  static const CertFiles foreign = pki().foreignLeaf("foreign", {"tls.test"});
  struct Case {
    const char* name;
    const CertFiles& cert;
    std::string serverName;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {"good name", certFor(KeyType::kP256), "tls.test", nullptr},
      {"good IP SAN", certFor(KeyType::kP256), "127.0.0.1", nullptr},
      {"wrong name", certFor(KeyType::kP256), "other.test", "x509: certificate is not valid for other.test"},
      {"wrong IP", certFor(KeyType::kP256), "127.0.0.2", "x509: certificate is not valid for 127.0.0.2"},
      {"expired", expired, "tls.test", "x509: certificate has expired"},
      {"unknown CA", foreign, "tls.test", "x509: self-signed certificate in certificate chain"},
  };
  for (const auto& c : cases) {
    for (bool insecure : {false, true}) {
      SCOPED_TRACE(fmt::format("{} insecure={}", c.name, insecure));
      Harness h(SslServerOptions{.cert = c.cert}, ProfileId::kChrome, c.serverName, insecure);
      auto s = h.handshake();
      if (!c.error || insecure) {
        EXPECT_TRUE(s) << s.error().message();
      } else {
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), fmt::format("tls: failed to verify certificate: {}", c.error));
      }
    }
  }
}

// Trusts the test CA from its file alone: no environment, no system store, no cache.
class CaFileVerifier final : public CertificateVerifier {
 public:
  explicit CaFileVerifier(const std::string& caFile) : store_(X509_STORE_new()) {
    X509_STORE_load_file(store_, caFile.c_str());
  }
  ~CaFileVerifier() override { X509_STORE_free(store_); }
  Result<X509Ptr> verify(std::span<const ByteView> ders, const std::string& serverName, WallTime now) override {
    ++calls;
    auto chain = parseCertificates(ders);
    if (!chain) return unexpected(chain.error());
    if (auto v = verifyChain(store_, *chain, serverName, now); !v) return unexpected(v.error());
    return std::move(chain->front());
  }
  int calls = 0;

 private:
  X509_STORE* store_;
};

// The engine judges the chain only through the verifier and clock it is given.
TEST(ClientEngine, CertificatesAreJudgedByTheInjectedVerifierAtTheInjectedTime) {
  static const CertFiles shortLived = pki().leaf("short-lived", KeyType::kP256, {"tls.test"}, {}, std::chrono::hours(1));
  const WallTime now = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    WallTime at;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {"now", now, nullptr},
      {"after it expired", now + std::chrono::hours(2), "x509: certificate has expired"},
      {"before it was issued", now - std::chrono::hours(2), "x509: certificate is not yet valid"},
  };
  for (const auto& c : cases) {
    for (ProfileId profile : {ProfileId::kChrome, ProfileId::kRandom}) {
      SCOPED_TRACE(fmt::format("{} profile {}", c.name, static_cast<int>(profile)));
      auto verifier = std::make_shared<CaFileVerifier>(pki().caFile());
      const WallTime at = c.at;
      Harness h(SslServerOptions{.cert = shortLived, .maxVersion = profile == ProfileId::kRandom ? TLS1_2_VERSION : 0},
                ClientSettings{.serverName = "tls.test", .verifier = verifier, .clock = [at] { return at; }}, profile);
      auto s = h.handshake();
      EXPECT_EQ(verifier->calls, 1);
      if (!c.error) {
        EXPECT_TRUE(s) << s.error().message();
      } else {
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), fmt::format("tls: failed to verify certificate: {}", c.error));
      }
    }
  }
  // Without a verifier there is nothing to trust a server with.
  Harness h(SslServerOptions{.cert = shortLived}, ClientSettings{.serverName = "tls.test"}, ProfileId::kChrome);
  auto s = h.client.start();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "tls: no certificate verifier or clock to check the server with");
}

TEST(ClientEngine, PiecesAreSealedAsOneBuffer) {
  testing::ScopedCertFile roots(pki().caFile());
  for (const bool tls12 : {false, true}) {
    SCOPED_TRACE(tls12 ? "TLS 1.2" : "TLS 1.3");
    Harness h(tls12 ? tls12Server(kSuites12[0]) : SslServerOptions{.cert = certFor(KeyType::kP256)});
    ASSERT_TRUE(h.handshake()) << describe(h.client.error());
    (void)h.clientRead();  // session tickets
    const std::string a = pattern(3), b = pattern(20000), c = pattern(50);
    const ByteView pieces[] = {asBytes(a), asBytes(b), ByteView{}, asBytes(c)};
    GatherCursor src(pieces);
    // The bound cuts the second record short; the next call goes on from there.
    ASSERT_TRUE(h.client.send(src, kMaxPlaintext + 100));
    EXPECT_EQ(src.remaining(), a.size() + b.size() + c.size() - kMaxPlaintext - 100);
    ASSERT_TRUE(h.client.send(src, src.remaining()));
    const Bytes wire = h.clientOutput();
    // Record by record, the lengths of a plain send of the same bytes in those two steps.
    std::vector<std::size_t> lengths;
    for (std::size_t at = 0; at + 5 <= wire.size(); at += 5 + lengths.back()) {
      lengths.push_back((std::size_t{wire[at + 3]} << 8) | wire[at + 4]);
    }
    ASSERT_EQ(lengths.size(), 3u);
    const std::size_t overhead = lengths[0] - kMaxPlaintext;
    EXPECT_EQ(lengths[1], 100 + overhead);
    EXPECT_EQ(lengths[2], a.size() + b.size() + c.size() - kMaxPlaintext - 100 + overhead);
    h.server.exchange(wire);
    EXPECT_TRUE(h.serverRead() == a + b + c);
  }
}

TEST(ClientEngine, NoAllocationPerRecordInSteadyState) {
  testing::ScopedCertFile roots(pki().caFile());
  Harness h(SslServerOptions{.cert = certFor(KeyType::kP256)});
  ASSERT_TRUE(h.handshake());
  EXPECT_EQ(h.clientRead(), "");  // session tickets
  const std::string payload = pattern(kMaxPlaintext);
  ScratchBytes wire;
  Bytes fromServer(2 * kMaxCiphertext);
  std::array<std::uint8_t, kMaxPlaintext> buf{};
  auto round = [&](bool count) {
    testing::countAllocations(count);
    ASSERT_TRUE(h.client.send(asBytes(payload)));
    h.client.takeOutput(wire);
    testing::countAllocations(false);
    BIO_write(SSL_get_rbio(h.server.ssl()), wire.data(), static_cast<int>(wire.size()));
    ASSERT_EQ(SSL_read(h.server.ssl(), buf.data(), static_cast<int>(buf.size())), static_cast<int>(payload.size()));
    ASSERT_EQ(SSL_write(h.server.ssl(), payload.data(), static_cast<int>(payload.size())), static_cast<int>(payload.size()));
    const int n = BIO_read(SSL_get_wbio(h.server.ssl()), fromServer.data(), static_cast<int>(fromServer.size()));
    ASSERT_GT(n, 0);
    testing::countAllocations(count);
    auto space = h.client.inputSpace();
    ASSERT_GE(space.size(), static_cast<std::size_t>(n));
    std::memcpy(space.data(), fromServer.data(), static_cast<std::size_t>(n));
    ASSERT_TRUE(h.client.commitInput(static_cast<std::size_t>(n)));
    std::size_t got = 0;
    while (std::size_t m = h.client.readPlaintext(buf)) got += m;
    testing::countAllocations(false);
    ASSERT_EQ(got, payload.size());
  };
  for (int i = 0; i < 4; ++i) round(false);  // buffers reach their working size
  testing::resetAllocations();
  for (int i = 0; i < 50; ++i) round(true);
  if (!testing::allocationsCounted()) GTEST_SKIP() << "allocations cannot be counted in this build";
  EXPECT_EQ(testing::allocations(), 0);
}

}  // namespace
}  // namespace vestral::tls
