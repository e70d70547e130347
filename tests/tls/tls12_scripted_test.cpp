// TLS 1.2 servers that misbehave or cut their bytes oddly, from the scripted 1.2 server.
#include <gtest/gtest.h>

#include "scripted_server.hpp"
#include "test_pki.hpp"
#include "tls/client_engine.hpp"
#include "tls/system_trust.hpp"
#include "tls/hello/client_hello.hpp"

namespace vestral::tls {
namespace {

using testing::ScriptedServer12;

// Function-local statics build one PKI and each leaf only once per process, on first use. All
// tests then share the same temporary directory and files.
testing::TestPki& pki() {
  static testing::TestPki p;
  return p;
}
const testing::CertFiles& ecdsaLeaf() {
  // The SAN "tls.test" matches the serverName every Client sends.
  static const testing::CertFiles c = pki().leaf("scripted12", testing::KeyType::kP256, {"tls.test"});
  return c;
}
const testing::CertFiles& rsaLeaf() {
  static const testing::CertFiles c = pki().leaf("scripted12rsa", testing::KeyType::kRsa2048, {"tls.test"});
  return c;
}

// start() emits the ClientHello, which is kept in `hello` for the server. Each test installs
// ScopedCertFile with the PKI's CA before making a Client.
struct Client {
  explicit Client(ProfileId profile = ProfileId::kChrome)
      : engine(ClientSettings{.serverName = "tls.test", .alpn = std::nullopt, .insecure = false, .verifier = systemTrust(), .clock = systemClock()},
               makeHelloBuilder(profile, systemRandom()), systemRandom()) {
    EXPECT_TRUE(engine.start());
    engine.takeOutput(hello);
  }
  Bytes output() {
    Bytes out;
    engine.takeOutput(out);
    return out;
  }
  ClientEngine engine;
  Bytes hello;
};

// The RSA variant switches the leaf and also sets a suite and signature scheme that fit an RSA
// key. Otherwise the server keeps its ECDSA defaults.
ScriptedServer12 server12(bool rsa = false) {
  ScriptedServer12 s;
  const auto& leaf = rsa ? rsaLeaf() : ecdsaLeaf();
  s.certFile = leaf.cert;
  s.keyFile = leaf.key;
  if (rsa) {
    s.suite = 0xc02f;
    s.signatureScheme = 0x0804;
  }
  return s;
}

// Handshake framing: a type byte and a 24-bit body length. For example, message(0, {}) is 00 00 00
// 00.
Bytes message(std::uint8_t type, const Bytes& body) {
  Bytes m;
  ByteWriter w(m);
  w.u8(type);
  w.prefixed24([&](ByteWriter& b) { b.bytes(body); });
  return m;
}

// A plaintext record always stamped 0x0303. For example, plainRecord(21, {2, 40}) is 15 03 03 00
// 02 02 28.
Bytes plainRecord(std::uint8_t type, ByteView content) {
  Bytes rec;
  ByteWriter w(rec);
  w.u8(type);
  w.u16(0x0303);
  w.prefixed16([&](ByteWriter& b) { b.bytes(content); });
  return rec;
}

// The whole handshake; `deliver` hands each server flight to the client (default: at once).
Status handshake(Client& client, ScriptedServer12& server,
                 const std::function<Status(ClientEngine&, ByteView)>& deliver = nullptr) {
  // Without `deliver`, each flight is fed in one call, so tests can change only the delivery and
  // keep the handshake steps.
  auto give = [&](ByteView bytes) { return deliver ? deliver(client.engine, bytes) : client.engine.feed(bytes); };
  auto flight = server.respond(client.hello);
  if (!flight) return unexpected(flight.error());
  if (auto s = give(*flight); !s) return s;
  // After the first flight, the client must still wait for the server's ChangeCipherSpec and
  // Finished.
  if (client.engine.handshakeComplete()) return unexpected(Error("complete before the server's Finished"));
  // finish reads the client's key exchange, ChangeCipherSpec and Finished from its output and
  // returns the server's closing flight.
  auto answer = server.finish(client.output());
  if (!answer) return unexpected(wrapf(answer.error(), "server"));
  if (auto s = give(*answer); !s) return s;
  if (!client.engine.handshakeComplete()) return unexpected(Error("handshake did not finish"));
  return {};
}

// Matches a substring, so a case may give the whole message or just its tail.
void expectFailure(const Status& s, const char* error) {
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find(error), std::string::npos) << s.error().message();
}

TEST(Scripted12, ServerChoices) {
  testing::ScopedCertFile roots(pki().caFile());
  struct Case {
    const char* name;
    ProfileId profile;
    std::function<void(ScriptedServer12&)> setup;
    const char* error;  // null: the handshake completes
    std::function<void(ClientEngine&)> check;
  };
  // Each case edits a default ECDSA server. A null error means the handshake must finish and pass
  // an application-data round trip before `check` runs.
  const Case cases[] = {
      {"ECDSA, AES-128-GCM, X25519", ProfileId::kChrome, [](auto&) {}, nullptr,
       [](ClientEngine& e) {
         EXPECT_EQ(e.version(), 0x0303);
         EXPECT_EQ(e.cipherSuite(), 0xc02b);
         EXPECT_EQ(e.group(), kGroupX25519);
         EXPECT_TRUE(e.extendedMasterSecret());
       }},
      {"RSA-PSS, ChaCha20-Poly1305, P-384", ProfileId::kFirefox,
       [](auto& s) {
         s = server12(true);
         s.suite = 0xcca8;
         s.group = kGroupSecp384r1;
       },
       nullptr, [](ClientEngine& e) { EXPECT_EQ(e.group(), kGroupSecp384r1); }},
      {"RSA PKCS#1, AES-256-GCM, P-256", ProfileId::kSafari,
       [](auto& s) {
         s = server12(true);
         s.suite = 0xc030;
         s.group = kGroupSecp256r1;
         s.signatureScheme = 0x0501;
       },
       nullptr, nullptr},
      {"ECDSA with SHA-384 on P-256", ProfileId::kEdge, [](auto& s) { s.signatureScheme = 0x0503; }, nullptr, nullptr},
      {"no extended master secret", ProfileId::kChrome, [](auto& s) { s.extensions = {{0xff01, {0}}}; }, nullptr,
       [](ClientEngine& e) { EXPECT_FALSE(e.extendedMasterSecret()); }},
      {"ALPN, session ticket, stapled status, point formats, empty SNI", ProfileId::kChrome,
       [](auto& s) {
         // Each entry is an extension number with its raw body. 0xff01 with {0} is the empty
         // renegotiation_info that every accepted case needs.
         s.extensions = {{0xff01, {0}}, {23, {}}, {0, {}}, {11, {1, 0}}, {16, {0, 3, 2, 'h', '2'}}, {35, {}}, {5, {}}};
         s.sendTicket = true;
         s.stapleStatus = true;
       },
       nullptr, [](ClientEngine& e) { EXPECT_EQ(e.alpn(), "h2"); }},
      {"record_size_limit", ProfileId::kFirefox,
       [](auto& s) { s.extensions = {{0xff01, {0}}, {23, {}}, {28, {0, 200}}}; }, nullptr,
       [](ClientEngine& e) {
         // TLS 1.2 counts no content type byte: 200 bytes of plaintext per record.
         Bytes out;
         // Takes out pending output first, so the next takeOutput holds only the records produced
         // by send.
         e.takeOutput(out);
         ASSERT_TRUE(e.send(Bytes(500, 'x')));
         e.takeOutput(out);
         ASSERT_GE(out.size(), 5u);
         // Reads the length of the first record: 200 plaintext bytes, an 8-byte explicit nonce and
         // a 16-byte GCM tag give 224. The remaining 300 bytes go in further records, which are
         // taken away after this check.
         EXPECT_EQ((std::size_t{out[3]} << 8) | out[4], 200u + 8 + 16);
         e.takeOutput(out);
       }},
      {"certificate request is answered with no certificate", ProfileId::kChrome,
       [](auto& s) { s.beforeServerHelloDone = {message(13, {1, 64, 0, 2, 4, 3, 0, 0})}; }, nullptr, nullptr},
      {"downgrade marker", ProfileId::kChrome, [](auto& s) { s.downgradeMarker = true; },
       "tls: server selected TLS 1.2 but its random carries the TLS 1.3 downgrade marker", nullptr},
      {"no renegotiation_info", ProfileId::kChrome, [](auto& s) { s.extensions = {{23, {}}}; },
       "tls: server does not support secure renegotiation (no renegotiation_info)", nullptr},
      {"renegotiation_info with data", ProfileId::kChrome, [](auto& s) { s.extensions = {{0xff01, {1, 7}}}; },
       "renegotiation_info of an initial handshake is not empty", nullptr},
      {"extension the hello lacks", ProfileId::kChrome,
       [](auto& s) { s.extensions = {{0xff01, {0}}, {22, {}}}; }, "unexpected extension 22 in ServerHello", nullptr},
      {"TLS 1.3 extension", ProfileId::kChrome,
       [](auto& s) { s.extensions = {{0xff01, {0}}, {51, {0, 29, 0, 0}}}; }, "unexpected extension 51 in ServerHello",
       nullptr},
      {"compressed points only", ProfileId::kChrome, [](auto& s) { s.extensions = {{0xff01, {0}}, {11, {1, 1}}}; },
       "server does not accept uncompressed points", nullptr},
      {"ALPN not offered", ProfileId::kChrome,
       [](auto& s) { s.extensions = {{0xff01, {0}}, {16, {0, 3, 2, 'h', '3'}}}; },
       "server selected ALPN protocol \"h3\" that was not offered", nullptr},
      {"suite not offered", ProfileId::kChrome, [](auto& s) { s.suite = 0x009f; },
       "server selected cipher suite 0x009f, which the hello did not offer", nullptr},
      {"TLS 1.3 suite", ProfileId::kChrome, [](auto& s) { s.suite = 0x1301; },
       "server selected cipher suite 0x1301 for TLS 1.2", nullptr},
      {"3DES", ProfileId::kSafari, [](auto& s) { s.suite = 0xc008; },
       "server selected cipher suite TLS_ECDHE_ECDSA_WITH_3DES_EDE_CBC_SHA (0xc008), which this client does not "
       "implement",
       nullptr},
      {"ECDSA certificate for an RSA suite", ProfileId::kChrome, [](auto& s) { s.suite = 0xc02f; },
       "certificate key does not fit cipher suite TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", nullptr},
      {"signature scheme not offered", ProfileId::kChrome, [](auto& s) { s.signatureScheme = 0x0603; },
       "server signed with scheme 0x0603, which the hello did not offer", nullptr},
      {"SHA-1 where the hello did not offer it", ProfileId::kChrome, [](auto& s) { s.signatureScheme = 0x0203; },
       "server signed with scheme 0x0203, which the hello did not offer", nullptr},
      {"RSA scheme with an ECDSA key", ProfileId::kChrome, [](auto& s) { s.signatureScheme = 0x0804; },
       "signature scheme 0x0804 does not match the certificate key", nullptr},
      {"bad ServerKeyExchange signature", ProfileId::kChrome,
       [](auto& s) {
         s.edit = [](std::uint8_t t, Bytes& m) {
           if (t == 12) m[8] ^= 1;  // a byte of the public point
         };
       },
       "invalid ServerKeyExchange signature", nullptr},
      {"curve not offered", ProfileId::kChrome, [](auto& s) { s.curveOverride = 0x0019; },
       "server selected group 0x0019, which the hello did not offer", nullptr},
      {"hybrid group", ProfileId::kChrome, [](auto& s) { s.curveOverride = kGroupX25519MLKEM768; },
       "server selected group 0x11ec, which this client does not support in TLS 1.2", nullptr},
      {"ticket without the extension", ProfileId::kChrome, [](auto& s) { s.sendTicket = true; },
       "unexpected handshake message of type 4", nullptr},
      {"status without the extension", ProfileId::kChrome, [](auto& s) { s.stapleStatus = true; },
       "unexpected handshake message of type 22", nullptr},
      {"HelloRequest in the handshake", ProfileId::kChrome,
       [](auto& s) { s.beforeServerHelloDone = {message(0, {})}; }, "unexpected handshake message of type 0", nullptr},
      {"bad Finished", ProfileId::kChrome,
       [](auto& s) {
         s.breakAfterHash = [](std::uint8_t t, Bytes& m) {
           if (t == 20) m.back() ^= 1;
         };
       },
       "tls: server Finished does not verify", nullptr},
  };
  // Every case starts with a fresh Client and server. setup may replace the whole server, as the
  // RSA cases do.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(c.profile);
    ScriptedServer12 s = server12();
    c.setup(s);
    const Status result = handshake(client, s);
    if (!c.error) {
      ASSERT_TRUE(result) << result.error().message();
      // Application data both ways.
      ASSERT_TRUE(client.engine.send(asBytes(std::string_view("ping"))));
      auto up = s.open(client.output());
      ASSERT_TRUE(up) << up.error().message();
      EXPECT_EQ(asText(*up), "ping");
      ASSERT_TRUE(client.engine.feed(s.seal(23, asBytes(std::string_view("pong")))));
      // Eight bytes are enough for "pong", and readPlaintext returns how many were filled.
      std::array<std::uint8_t, 8> buf{};
      EXPECT_EQ(asText(ByteView(buf.data(), client.engine.readPlaintext(buf))), "pong");
      if (c.check) c.check(client.engine);
    } else {
      expectFailure(result, c.error);
      EXPECT_FALSE(client.engine.handshakeComplete());
    }
  }
}

TEST(Scripted12, RecordLayouts) {
  testing::ScopedCertFile roots(pki().caFile());
  using Deliver = std::function<Status(ClientEngine&, ByteView)>;
  // Feeds one byte per call, so every record and message boundary falls inside the client's
  // buffering.
  const Deliver byteAtATime = [](ClientEngine& e, ByteView bytes) -> Status {
    for (std::uint8_t b : bytes) {
      if (auto s = e.feed(ByteView(&b, 1)); !s) return s;
    }
    return {};
  };
  struct Case {
    const char* name;
    std::size_t fragment;
    Deliver deliver;
  };
  // fragment 0 gives one record per message, 16384 packs each flight into one record, and small
  // values split messages across records.
  const Case cases[] = {
      {"one record per message", 0, nullptr},
      {"the whole flight in one record", 16384, nullptr},
      {"messages spanning records of 7 bytes", 7, nullptr},
      {"one record per message, a byte at a time", 0, byteAtATime},
      {"records of 100 bytes, a byte at a time", 100, byteAtATime},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    ScriptedServer12 s = server12();
    s.fragment = c.fragment;
    const Status result = handshake(client, s, c.deliver);
    EXPECT_TRUE(result) << result.error().message();
  }
  // Every cut of each flight into two reads.
  for (int flight = 0; flight < 2; ++flight) {
    // Tries every split point of one flight, counting from 1. Once cut reaches the flight's
    // length, the second feed is empty, and that last run sets `past` and ends the loop.
    for (std::size_t cut = 1;; ++cut) {
      Client client;
      ScriptedServer12 s = server12();
      s.fragment = 16384;
      bool past = false;
      int seen = 0;
      const Status result = handshake(client, s, [&](ClientEngine& e, ByteView bytes) -> Status {
        // seen counts flights: 0 is the server's first flight, and 1 is its ChangeCipherSpec and
        // Finished.
        if (seen++ != flight) return e.feed(bytes);
        if (cut >= bytes.size()) past = true;
        const std::size_t at = std::min(cut, bytes.size());
        if (auto r = e.feed(bytes.first(at)); !r) return r;
        return e.feed(bytes.subspan(at));
      });
      ASSERT_TRUE(result) << "flight " << flight << " cut at " << cut << ": " << result.error().message();
      if (past) break;
    }
  }
}

TEST(Scripted12, AlertAtEachStep) {
  testing::ScopedCertFile roots(pki().caFile());
  // Steps 0-4 come before the server's ChangeCipherSpec (plaintext alerts), 5 and 6 after it.
  for (int step = 0; step <= 6; ++step) {
    SCOPED_TRACE(step);
    Client client;
    ScriptedServer12 s = server12();
    // Level 2 and description 40, a fatal alert, which the expected message names as handshake
    // failure.
    const Bytes fatal = {2, 40};
    auto flight = s.respond(client.hello);
    ASSERT_TRUE(flight);
    // One record per message: ServerHello, Certificate, ServerKeyExchange, ServerHelloDone.
    Bytes first;
    ByteReader r(*flight);
    // A step from 0 to 3 puts the alert before the record with that index. The first flight has
    // only four records, so step 4 never matches here.
    for (int i = 0; !r.empty(); ++i) {
      if (i == step) {
        const Bytes alert = plainRecord(21, fatal);
        first.insert(first.end(), alert.begin(), alert.end());
      }
      ByteView rec;
      std::uint8_t header[5];
      ByteView h;
      ASSERT_TRUE(r.bytes(5, h));
      std::memcpy(header, h.data(), 5);
      ASSERT_TRUE(r.bytes((std::size_t{header[3]} << 8) | header[4], rec));
      first.insert(first.end(), h.begin(), h.end());
      first.insert(first.end(), rec.begin(), rec.end());
    }
    Status result = client.engine.feed(first);
    // Step 4 sends the alert after the whole first flight, which the client has already answered.
    if (result && step == 4) result = client.engine.feed(plainRecord(21, fatal));
    if (result && step > 4) {
      // Step 6 instead puts a sealed alert after a correct Finished, so the client must reject an
      // alert that comes under the new keys.
      s.alertInsteadOfFinished = step == 5;  // between ChangeCipherSpec and Finished, under the new keys
      auto answer = s.finish(client.output());
      ASSERT_TRUE(answer) << answer.error().message();
      Bytes second = *answer;
      if (step == 6) {
        const Bytes alert = s.seal(21, fatal);
        second.insert(second.end(), alert.begin(), alert.end());
      }
      result = client.engine.feed(second);
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "tls: server sent alert: handshake failure");
    // For steps 0 to 3, the client must not have written anything in reply to the alert. From step
    // 4 on, its own second flight is already there.
    EXPECT_FALSE(client.output().size() > 0 && step < 4) << "no answer to a fatal alert";
  }
}

TEST(Scripted12, WarningAlertsAndOversizedRecords) {
  testing::ScopedCertFile roots(pki().caFile());
  const Bytes warning = plainRecord(21, Bytes{1, 112});  // unrecognized_name
  {
    // Warnings after the ServerHello are passed over, as browsers do.
    Client client;
    ScriptedServer12 s = server12();
    const Status result = handshake(client, s, [&](ClientEngine& e, ByteView bytes) -> Status {
      // A handshake flight is cut after its first record, the ServerHello. The second flight
      // starts with ChangeCipherSpec, so it gets cut 0 and the warnings come before it. Four
      // warnings in a row pass, while five fail in the case below.
      const std::size_t cut = bytes[0] == 22 ? 5 + ((std::size_t{bytes[3]} << 8) | bytes[4]) : 0;
      if (auto f = e.feed(bytes.first(cut)); !f) return f;
      for (int i = 0; i < 4; ++i) {
        if (auto w = e.feed(warning); !w) return w;
      }
      return e.feed(bytes.subspan(cut));
    });
    EXPECT_TRUE(result) << result.error().message();
  }
  struct Case {
    const char* name;
    bool afterHandshake;  // else right after the ServerHello
    std::function<Bytes(ScriptedServer12&)> bytes;
    const char* error;
  };
  const Case cases[] = {
      {"endless warnings", false,
       [&](auto&) {
         Bytes b;
         for (int i = 0; i < 5; ++i) b.insert(b.end(), warning.begin(), warning.end());
         return b;
       },
       "tls: too many warning alerts"},
      {"plaintext record over 16384 bytes", false, [](auto&) { return plainRecord(22, Bytes(16385, 0)); },
       "tls: record too large"},
      {"record length beyond any ciphertext", false, [](auto&) { return Bytes{23, 3, 3, 0x48, 0x01}; },
       "tls: record too large"},
      {"handshake message over the size limit", false, [](auto&) { return plainRecord(22, Bytes{0, 0x10, 0, 0}); },
       "tls: handshake message too large"},
      {"encrypted record over 16384 bytes", true, [](ScriptedServer12& s) { return s.seal(23, Bytes(16385, 'x')); },
       "tls: record too large"},
      {"tampered encrypted record", true,
       [](ScriptedServer12& s) {
         Bytes b = s.seal(23, Bytes(10, 'x'));
         b.back() ^= 1;
         return b;
       },
       "tls: record authentication failed"},
      {"renegotiation request", true, [](ScriptedServer12& s) { return s.seal(22, Bytes{0, 0, 0, 0}); },
       "tls: server asked to renegotiate, which this client refuses"},
      {"ChangeCipherSpec after the handshake", true, [](ScriptedServer12&) { return Bytes{20, 3, 3, 0, 1, 1}; },
       "tls: unexpected ChangeCipherSpec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    ScriptedServer12 s = server12();
    if (c.afterHandshake) {
      ASSERT_TRUE(handshake(client, s));
      expectFailure(client.engine.feed(c.bytes(s)), c.error);
    } else {
      auto flight = s.respond(client.hello);
      ASSERT_TRUE(flight);
      // Twenty bytes leave the client partway through the ServerHello. The rest of that record and
      // the odd bytes then arrive together in one feed.
      ASSERT_TRUE(client.engine.feed(ByteView(*flight).first(20)));  // part of the ServerHello
      // The odd bytes go where the ServerHello record ends.
      const std::size_t shEnd = 5 + ((std::size_t{(*flight)[3]} << 8) | (*flight)[4]);
      Bytes bytes(flight->begin() + 20, flight->begin() + static_cast<std::ptrdiff_t>(shEnd));
      const Bytes odd = c.bytes(s);
      bytes.insert(bytes.end(), odd.begin(), odd.end());
      expectFailure(client.engine.feed(bytes), c.error);
    }
    // The failure must stick in the engine, not only be returned once.
    EXPECT_TRUE(client.engine.error());
  }
}

TEST(Scripted12, AfterHelloRetryRequestTls12IsRefused) {
  testing::ScopedCertFile roots(pki().caFile());
  Client client;
  testing::ScriptedServer retry;
  ASSERT_TRUE(client.engine.feed(retry.helloRetryRequest(client.hello, kGroupSecp256r1, {})));
  const Bytes second = client.output();
  ScriptedServer12 s = server12();
  // The second ClientHello comes after a 6-byte ChangeCipherSpec record (header plus one byte),
  // which is skipped so that the TLS 1.2 server sees only the hello.
  auto flight = s.respond(ByteView(second).subspan(6));  // after the compatibility ChangeCipherSpec
  ASSERT_TRUE(flight);
  expectFailure(client.engine.feed(*flight), "tls: server selected TLS 1.2 after a HelloRetryRequest");
}

}  // namespace
}  // namespace vestral::tls
