// Server misbehaviour a real server would not show, from the scripted server.
#include <gtest/gtest.h>

#include <random>

#include "scripted_server.hpp"
#include "support/tls_fingerprint.hpp"
#include "test_pki.hpp"
#include "tls/client_engine.hpp"
#include "tls/system_trust.hpp"
#include "tls/hello/client_hello.hpp"

namespace vestral::tls {
namespace {

using testing::ScriptedServer;

// A function-local static, so one TestPki is created on first use and every test in the process
// shares it and its CA.
testing::TestPki& pki() {
  static testing::TestPki p;
  return p;
}
// Issued once, on first call, from the shared PKI: a P-256 leaf for the name "tls.test", which the
// client below also sends as its server name. server() copies its file paths.
const testing::CertFiles& leafCert() {
  static const testing::CertFiles c = pki().leaf("scripted", testing::KeyType::kP256, {"tls.test"});
  return c;
}

// Wraps a ClientEngine for "tls.test" with verification on (insecure is false) against
// systemTrust(). Each test creates a ScopedCertFile for the PKI's CA before building a Client. The
// constructor starts the engine and keeps its first output, the ClientHello record, in `hello` for
// the server to answer.
struct Client {
  explicit Client(ProfileId profile, std::optional<std::vector<std::string>> alpn = std::nullopt,
                  RandomSource& random = systemRandom())
      : engine(ClientSettings{.serverName = "tls.test",
                              .alpn = std::move(alpn),
                              .insecure = false,
                              .verifier = systemTrust(),
                              .clock = systemClock()},
               makeHelloBuilder(profile, random), random) {
    EXPECT_TRUE(engine.start());
    engine.takeOutput(hello);
  }
  // Drains whatever the engine has queued since the last take. Tests call it to discard the
  // client's flight before looking at later records.
  Bytes output() {
    Bytes out;
    engine.takeOutput(out);
    return out;
  }
  ClientEngine engine;
  Bytes hello;
};

// A fresh server per case, so no transcript, keys or edit hooks carry over between cases. Apart
// from the leaf's certificate and key, the header's defaults hold: suite kAes128GcmSha256, group
// 0x001d, scheme 0x0403.
ScriptedServer server() {
  ScriptedServer s;
  s.certFile = leafCert().cert;
  s.keyFile = leafCert().key;
  return s;
}

// Replaces message `type` by `replacement` (type byte and length included).
std::function<void(std::uint8_t, Bytes&)> replace(std::uint8_t type, Bytes replacement) {
  // Captures by value, so the lambda outlives the call. Each message of that type is swapped
  // whole. For example, {11, 0, 0, 4, 0, 0, 0, 0} is a Certificate with a 4-byte body: an empty
  // request context and a certificate list of length zero.
  return [=](std::uint8_t t, Bytes& m) {
    if (t == type) m = replacement;
  };
}

// Each case changes one server choice, feeds the whole first flight to the client in one call, and
// either expects a finished handshake or an error whose message contains the case's text.
TEST(ScriptedServer, EncryptedFlightChecks) {
  testing::ScopedCertFile roots(pki().caFile());
  struct Case {
    const char* name;
    ProfileId profile;
    std::function<void(ScriptedServer&)> setup;
    const char* error;  // null: the handshake completes
  };
  // ALPN bodies are a 2-byte list length, then length-prefixed names: {0, 3, 2, 'h', '3'} selects
  // "h3", which was never offered. {0, 6, 2, 'h', '2', 2, 'h', '2'} names two protocols where a
  // server must select one. record_size_limit {0, 10} asks for 10 bytes, below the minimum of 64.
  const Case cases[] = {
      {"baseline", ProfileId::kChrome, [](auto&) {}, nullptr},
      {"hybrid key share", ProfileId::kChrome, [](auto& s) { s.group = kGroupX25519MLKEM768; }, nullptr},
      {"AES-256 and SHA-384", ProfileId::kSafari, [](auto& s) { s.suite = kAes256GcmSha384; }, nullptr},
      {"ALPN not offered", ProfileId::kChrome,
       [](auto& s) { s.encryptedExtensions = {{16, {0, 3, 2, 'h', '3'}}}; },
       "server selected ALPN protocol \"h3\" that was not offered"},
      {"two ALPN protocols", ProfileId::kChrome,
       [](auto& s) { s.encryptedExtensions = {{16, {0, 6, 2, 'h', '2', 2, 'h', '2'}}}; }, "malformed ALPN extension"},
      {"extension the hello lacks", ProfileId::kChrome, [](auto& s) { s.encryptedExtensions = {{34, {}}}; },
       "unexpected extension 34 in EncryptedExtensions"},
      {"extension that has no place there", ProfileId::kChrome, [](auto& s) { s.encryptedExtensions = {{43, {3, 4}}}; },
       "unexpected extension 43 in EncryptedExtensions"},
      {"record_size_limit too small", ProfileId::kFirefox, [](auto& s) { s.encryptedExtensions = {{28, {0, 10}}}; },
       "bad record_size_limit"},
      {"brotli certificate", ProfileId::kChrome, [](auto& s) { s.compressCertificate = 2; }, nullptr},
      {"zlib certificate", ProfileId::kSafari, [](auto& s) { s.compressCertificate = 1; }, nullptr},
      {"zlib where only brotli was offered", ProfileId::kChrome, [](auto& s) { s.compressCertificate = 1; },
       "algorithm 1, which the hello did not offer"},
      {"compressed without any offer", ProfileId::kFirefox, [](auto& s) { s.compressCertificate = 2; },
       "unexpected handshake message of type 25"},
      {"empty certificate list", ProfileId::kChrome,
       [](auto& s) { s.edit = replace(11, {11, 0, 0, 4, 0, 0, 0, 0}); }, "server sent no certificate"},
      {"signature scheme not offered", ProfileId::kChrome, [](auto& s) { s.signatureScheme = 0x0603; },
       "signed with scheme 0x0603, which the hello did not offer"},
      {"PKCS#1 signature in TLS 1.3", ProfileId::kChrome, [](auto& s) { s.signatureScheme = 0x0401; },
       "signed with scheme 0x0401"},
      {"scheme for another curve", ProfileId::kChrome, [](auto& s) { s.signatureScheme = 0x0503; },
       "signature scheme 0x0503 does not match the certificate key"},
      {"bad signature", ProfileId::kChrome,
       [](auto& s) {
         // Flips the low bit of CertificateVerify's last byte, which lies in the signature. `edit`
         // runs before hashing, so both transcripts still agree and only the signature check can
         // fail.
         s.edit = [](std::uint8_t t, Bytes& m) {
           if (t == 15) m.back() ^= 1;
         };
       },
       "invalid CertificateVerify signature"},
      {"bad Finished", ProfileId::kChrome,
       [](auto& s) {
         // Flips a bit of Finished after the server hashed it, so the server's own state stays
         // consistent while the client computes a different verify_data.
         s.breakAfterHash = [](std::uint8_t t, Bytes& m) {
           if (t == 20) m.back() ^= 1;
         };
       },
       "server Finished does not verify"},
      {"ServerHello and EncryptedExtensions in one record", ProfileId::kChrome,
       [](auto& s) { s.coalesceServerHelloWithEncryptedExtensions = true; },
       "handshake data after a key change in the same record"},
  };
  // setup runs before respond() because respond() reads the configuration it sets.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(c.profile);
    ScriptedServer s = server();
    c.setup(s);
    auto flight = s.respond(client.hello);
    // ASSERT here: without a flight there is nothing to feed, and dereferencing it would be
    // invalid.
    ASSERT_TRUE(flight) << flight.error().message();
    auto fed = client.engine.feed(*flight);
    if (!c.error) {
      EXPECT_TRUE(fed) << fed.error().message();
      EXPECT_TRUE(client.engine.handshakeComplete());
      // The client must report the server's own choices. The hybrid and AES-256 cases therefore
      // check that the engine switched away from its defaults.
      EXPECT_EQ(client.engine.group(), s.group);
      EXPECT_EQ(client.engine.cipherSuite(), s.suite);
      if (s.compressCertificate) {
        EXPECT_EQ(client.engine.certificateCompression(), *s.compressCertificate);
      }
    } else {
      ASSERT_FALSE(fed);
      // Matched as a substring, so prefixes such as "tls: " need not be spelled out in the table.
      EXPECT_NE(fed.error().message().find(c.error), std::string::npos) << fed.error().message();
    }
  }
}

// ALPN {0, 9, 8, "http/1.1"} is a list of 9 bytes holding one 8-byte name. record_size_limit {0,
// 200} is 200.
TEST(ScriptedServer, NegotiatedAlpnAndRecordSizeLimit) {
  testing::ScopedCertFile roots(pki().caFile());
  Client client(ProfileId::kFirefox, std::vector<std::string>{"h2", "http/1.1"});
  ScriptedServer s = server();
  s.encryptedExtensions = {{16, {0, 9, 8, 'h', 't', 't', 'p', '/', '1', '.', '1'}}, {28, {0, 200}}};
  ASSERT_TRUE(client.engine.feed(*s.respond(client.hello)));
  EXPECT_EQ(client.engine.alpn(), "http/1.1");
  // Discards the client's handshake flight, so `out` below starts with the first application
  // record.
  client.output();
  // The server's limit of 200 bytes (content type included) cuts our records at 199.
  ASSERT_TRUE(client.engine.send(Bytes(500, 'x')));
  const Bytes out = client.output();
  ASSERT_GE(out.size(), 5u);
  // Bytes 3 and 4 of a record header are its length. 199 plaintext bytes, plus 1 inner
  // content-type byte, plus a 16-byte AEAD tag gives 216. The 500 bytes are therefore cut at the
  // limit, not sent in one record.
  EXPECT_EQ((std::size_t{out[3]} << 8) | out[4], 199u + 1 + 16);
}

// Each case seals one record under the application key, followed by an application-data record
// "after". An accepted record must leave the stream intact, so "after" must still be read back.
TEST(ScriptedServer, AfterTheHandshake) {
  testing::ScopedCertFile roots(pki().caFile());
  struct Case {
    const char* name;
    std::uint8_t type;
    Bytes content;
    const char* error;  // null: accepted
  };
  // The alert bodies are level then description: {2, 40} is fatal handshake_failure. The KeyUpdate
  // body 5 lies outside its two defined values, 0 and 1.
  const Case cases[] = {
      {"session ticket is skipped", 22, {4, 0, 0, 13, 0, 0, 0, 1, 0, 0, 0, 0, 1, 7, 0, 0, 0}, nullptr},
      {"empty application data", 23, {}, nullptr},
      {"post-handshake certificate request", 22, {13, 0, 0, 3, 0, 0, 0},
       "unexpected handshake message of type 13 after the handshake"},
      {"bad key update", 22, {24, 0, 0, 1, 5}, "malformed KeyUpdate"},
      {"oversized record", 23, Bytes(kMaxPlaintext + 1, 'x'), "record too large"},
      {"fatal alert", 21, {2, 40}, "tls: server sent alert: handshake failure"},
      {"unknown alert", 21, {2, 200}, "tls: server sent alert: alert 200"},
      {"malformed alert", 21, {2}, "malformed alert"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(ProfileId::kEdge);
    ScriptedServer s = server();
    ASSERT_TRUE(client.engine.feed(*s.respond(client.hello)));
    Bytes records = s.seal(c.type, c.content);
    const Bytes data = s.seal(23, asBytes(std::string_view("after")));
    records.insert(records.end(), data.begin(), data.end());
    auto fed = client.engine.feed(records);
    if (!c.error) {
      ASSERT_TRUE(fed) << fed.error().message();
      std::array<std::uint8_t, 16> buf{};
      // Copies at most the buffer's 16 bytes, which is enough for the five of "after".
      const std::size_t n = client.engine.readPlaintext(buf);
      EXPECT_EQ(asText(ByteView(buf.data(), n)), "after");
    } else {
      ASSERT_FALSE(fed);
      EXPECT_NE(fed.error().message().find(c.error), std::string::npos) << fed.error().message();
    }
  }
  // close_notify ends the stream; what follows is ignored.
  Client client(ProfileId::kEdge);
  // {1, 0} is a warning-level close_notify. The "ignored" record after it must never reach the
  // reader.
  ScriptedServer s = server();
  ASSERT_TRUE(client.engine.feed(*s.respond(client.hello)));
  Bytes records = s.seal(21, Bytes{1, 0});
  const Bytes data = s.seal(23, asBytes(std::string_view("ignored")));
  records.insert(records.end(), data.begin(), data.end());
  ASSERT_TRUE(client.engine.feed(records));
  EXPECT_TRUE(client.engine.peerClosed());
  EXPECT_FALSE(client.engine.hasPlaintext());
}

// A deterministic RandomSource: the same seed gives the same byte stream and so the same hello.
// Each byte is the low 8 bits of one 64-bit draw.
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

// A seed whose "random" hello offers ALPS on `codepoint`.
std::uint64_t randomSeedOfferingAlps(std::uint16_t codepoint) {
  // Tries seeds from 1 upward and returns the first whose random-profile hello builds and offers
  // ALPS on `codepoint`. There is no upper bound on the search.
  for (std::uint64_t seed = 1;; ++seed) {
    SeededRandom random(seed);
    auto builder = makeHelloBuilder(ProfileId::kRandom, random);
    HelloInputs in;
    in.serverName = "tls.test";
    in.sessionId.resize(32);
    for (std::uint16_t g : builder->keyShareGroups()) {
      // Key shares are placeholder bytes of each group's share length: 1216 for X25519MLKEM768, 65
      // for P-256, 32 otherwise. Only the offer's shape is inspected, never the key material.
      in.keyShares.push_back(KeyShare{g, Bytes(g == kGroupX25519MLKEM768 ? 1216 : g == kGroupSecp256r1 ? 65 : 32, 1)});
    }
    if (builder->build(in) && builder->offer().alpsCodepoint == codepoint) return seed;
  }
}

// An ALPN body selecting "h2": a list length of 3, then one name of length 2.
const Bytes kAlpnH2 = {0, 3, 2, 'h', '2'};

// A server that negotiates ALPS gets our EncryptedExtensions with our settings before our
// Finished, in the same record, on the codepoint it answered; its check of our Finished covers it.
TEST(ScriptedServer, AlpsIsAnsweredBeforeFinished) {
  testing::ScopedCertFile roots(pki().caFile());
  struct Case {
    const char* name;
    ProfileId profile;
    std::uint64_t seed;  // for "random"
    std::uint16_t codepoint;
  };
  const Case cases[] = {
      {"chrome, new codepoint", ProfileId::kChrome, 0, 0x44cd},
      {"random, new codepoint", ProfileId::kRandom, randomSeedOfferingAlps(0x44cd), 0x44cd},
      {"random, old codepoint", ProfileId::kRandom, randomSeedOfferingAlps(0x4469), 0x4469},
  };
  // What a server sends is a sequence of HTTP/2 frames (here one empty SETTINGS frame); the client
  // does not interpret it.
  const Bytes serverSettings = {0, 0, 0, 4, 0, 0, 0, 0, 0};
  for (const auto& c : cases) {
    // Each case runs with and without the server answering ALPS. The client may add its own
    // EncryptedExtensions only when the server did.
    for (bool negotiated : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, negotiated={}", c.name, negotiated));
      // A new SeededRandom per iteration replays the stream that randomSeedOfferingAlps examined,
      // so the hello offers the same codepoint.
      SeededRandom random(c.seed);
      Client client(c.profile, std::vector<std::string>{"h2", "http/1.1"}, random);
      ScriptedServer s = server();
      s.encryptedExtensions = {{16, kAlpnH2}};
      if (negotiated) s.encryptedExtensions.emplace_back(c.codepoint, serverSettings);
      auto fed = client.engine.feed(*s.respond(client.hello));
      ASSERT_TRUE(fed) << fed.error().message();
      ASSERT_TRUE(client.engine.handshakeComplete());
      EXPECT_EQ(client.engine.alpsCodepoint(), negotiated ? c.codepoint : 0);

      // The compatibility ChangeCipherSpec, then one record holding the whole flight.
      const Bytes out = client.output();
      ASSERT_GT(out.size(), 11u);
      // Content type 20, version 3,3, length 1, body 1: the 6-byte compatibility ChangeCipherSpec.
      EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), (Bytes{20, 3, 3, 0, 1, 1}));
      EXPECT_EQ(out[6], 23);
      // 6 bytes of CCS plus a 5-byte header plus the length in bytes 9 and 10 must use up `out`
      // exactly. This proves the whole client flight sits in a single protected record.
      EXPECT_EQ(out.size(), 6 + 5 + ((std::size_t{out[9]} << 8) | out[10]));
      auto before = s.finish(out);
      ASSERT_TRUE(before) << before.error().message();
      const std::uint8_t cp[2] = {static_cast<std::uint8_t>(c.codepoint >> 8), static_cast<std::uint8_t>(c.codepoint)};
      // Chromium sends no settings of its own for HTTP/2: the extension body is empty.
      const std::vector<Bytes> expected = {Bytes{8, 0, 0, 6, 0, 4, cp[0], cp[1], 0, 0}};
      EXPECT_EQ(*before, negotiated ? expected : std::vector<Bytes>{});
      // Succeeding shows the engine reached the application state after its Finished.
      ASSERT_TRUE(client.engine.send(asBytes(std::string_view("after"))));
    }
  }
}

// The messages are compared whole. 17513 and 17613 are 0x4469 and 0x44cd written in decimal.
TEST(ScriptedServer, AlpsTheHelloDidNotAllowIsRefused) {
  testing::ScopedCertFile roots(pki().caFile());
  const Bytes http11 = {0, 9, 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  struct Case {
    const char* name;
    ProfileId profile;
    std::vector<std::pair<std::uint16_t, Bytes>> extensions;
    const char* error;
  };
  const Case cases[] = {
      {"without ALPN", ProfileId::kChrome, {{0x44cd, {}}}, "tls: server negotiated ALPS without ALPN"},
      {"for a protocol offered without settings", ProfileId::kChrome, {{16, http11}, {0x44cd, {}}},
       "tls: server negotiated ALPS for \"http/1.1\", which the hello offered no settings for"},
      {"on the codepoint not offered", ProfileId::kChrome, {{16, kAlpnH2}, {0x4469, {}}},
       "tls: unexpected extension 17513 in EncryptedExtensions"},
      {"from a profile without ALPS", ProfileId::kFirefox, {{16, kAlpnH2}, {0x44cd, {}}},
       "tls: unexpected extension 17613 in EncryptedExtensions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(c.profile, std::vector<std::string>{"h2", "http/1.1"});
    ScriptedServer s = server();
    s.encryptedExtensions = c.extensions;
    auto fed = client.engine.feed(*s.respond(client.hello));
    ASSERT_FALSE(fed);
    EXPECT_EQ(fed.error().message(), c.error);
  }
}

TEST(ScriptedServer, HelloRetryRequestRules) {
  testing::ScopedCertFile roots(pki().caFile());
  // A retry for P-256 with a cookie: the second hello carries the cookie and one P-256 share.
  {
    // Scoped so the client and server of this retry check do not collide with the table's names
    // below.
    Client client(ProfileId::kChrome);
    ScriptedServer s = server();
    const Bytes cookie = {'c', '0', '0', 'k', 'i', 'e'};
    ASSERT_TRUE(client.engine.feed(s.helloRetryRequest(client.hello, kGroupSecp256r1, cookie)));
    const Bytes second = client.output();
    ASSERT_GE(second.size(), 6u);
    EXPECT_EQ(Bytes(second.begin(), second.begin() + 6), (Bytes{20, 3, 3, 0, 1, 1}));  // compatibility CCS first
    // Skips the 6-byte CCS to reach the second ClientHello record.
    auto hello = testing::parseClientHelloRecord(ByteView(second).subspan(6));
    ASSERT_TRUE(hello) << hello.error().message();
    ASSERT_TRUE(hello->find(44));
    // The cookie extension (44) body is a 2-byte length of 6, then the cookie unchanged.
    EXPECT_EQ(hello->find(44)->body, (Bytes{0, 6, 'c', '0', '0', 'k', 'i', 'e'}));
    std::vector<std::uint16_t> groups;
    for (const auto& [g, _] : hello->keyShares) {
      // GREASE shares are dropped, so only real groups are compared.
      if (!testing::isGreaseValue(g)) groups.push_back(g);
    }
    EXPECT_EQ(groups, std::vector<std::uint16_t>{kGroupSecp256r1});
    // A second retry is refused.
    auto again = client.engine.feed(s.helloRetryRequest(ByteView(second).subspan(6), kGroupSecp384r1, {}));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "tls: second HelloRetryRequest");
  }
  struct Case {
    const char* name;
    std::uint16_t group;
    const char* error;
  };
  const Case cases[] = {
      {"group already shared", kGroupX25519, "tls: HelloRetryRequest selected a group that already had a key share"},
      {"group never offered", 0x0019, "tls: HelloRetryRequest selected group 0x0019, which the hello did not offer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(ProfileId::kChrome);
    ScriptedServer s = server();
    // An empty cookie means the retry carries no cookie extension, so only the group rule is
    // tested.
    auto fed = client.engine.feed(s.helloRetryRequest(client.hello, c.group, {}));
    ASSERT_FALSE(fed);
    EXPECT_EQ(fed.error().message(), c.error);
  }
}

}  // namespace
}  // namespace vestral::tls
