// A TLS 1.2 handshake with the scripted server, one of its handshake messages (ServerHello,
// Certificate, CertificateStatus, ServerKeyExchange, CertificateRequest, ServerHelloDone,
// NewSessionTicket or the encrypted Finished) replaced by the fuzzer's bytes. The server signs and
// keys everything else for real, so the parsers behind each step are reached.
#include <cstdint>
#include <cstdlib>

#include "scripted_server.hpp"
#include "test_pki.hpp"
#include "tls/client_engine.hpp"
#include "tls/system_trust.hpp"

namespace {

using namespace vestral;

// Built once per process as a function-local static: a test CA with a P-256 leaf and an RSA-2048
// leaf, both for fuzz.test, and SSL_CERT_FILE pointed at the CA's file before any engine is made.
struct Fixture {
  Fixture()
      : ecdsa(pki.leaf("fuzz12", testing::KeyType::kP256, {"fuzz.test"})),
        rsa(pki.leaf("fuzz12rsa", testing::KeyType::kRsa2048, {"fuzz.test"})) {
    setenv("SSL_CERT_FILE", pki.caFile().c_str(), 1);
  }
  testing::TestPki pki;
  testing::CertFiles ecdsa, rsa;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  if (size < 1) return 0;
  // The first byte drives the run: bits 0–2 pick the replaced message type, bits 3–4 the profile,
  // bit 5 the RSA leaf, bit 6 insecure mode and bit 7 fragmenting at 16384. For 0xA9 the target is
  // 11, the profile Firefox, RSA on, insecure off, fragmenting on.
  static constexpr std::uint8_t kTargets[] = {2, 11, 22, 12, 13, 14, 4, 20};
  const std::uint8_t target = kTargets[data[0] & 7];
  static constexpr tls::ProfileId kProfiles[] = {tls::ProfileId::kChrome, tls::ProfileId::kFirefox,
                                                 tls::ProfileId::kSafari, tls::ProfileId::kEdge};
  const tls::ProfileId profile = kProfiles[(data[0] >> 3) & 3];
  const bool rsa = (data[0] & 0x20) != 0;
  tls::ClientEngine engine(
      tls::ClientSettings{.serverName = "fuzz.test", .alpn = std::nullopt, .insecure = (data[0] & 0x40) != 0,
          .verifier = tls::systemTrust(), .clock = tls::systemClock()},
      tls::makeHelloBuilder(profile, vestral::systemRandom()), vestral::systemRandom());
  if (!engine.start()) return 0;
  Bytes hello;
  engine.takeOutput(hello);

  testing::ScriptedServer12 server;
  const auto& leaf = rsa ? fixture.rsa : fixture.ecdsa;
  server.certFile = leaf.cert;
  server.keyFile = leaf.key;
  if (rsa) {
    server.suite = 0xcca8;
    server.signatureScheme = 0x0804;
  }
  server.extensions = {{0xff01, {0}}, {23, {}}, {5, {}}, {35, {}}, {11, {1, 0}}};
  server.stapleStatus = true;
  server.sendTicket = true;
  server.fragment = (data[0] & 0x80) ? 16384 : 0;
  // With target 13 the server gets an extra message that begins with that type, so there is one
  // for the edit to replace.
  if (target == 13) server.beforeServerHelloDone = {Bytes{13, 0, 0, 8, 1, 64, 0, 2, 4, 3, 0, 0}};
  const Bytes replacement(data + 1, data + size);
  server.edit = [&](std::uint8_t type, Bytes& message) {
    if (type == target) message = replacement;
  };
  // The first flight goes to the engine, then the engine's answer goes to finish; a refusal at
  // either step ends the run.
  auto flight = server.respond(hello);
  if (!flight || !engine.feed(*flight)) return 0;
  Bytes out;
  engine.takeOutput(out);
  auto answer = server.finish(out);
  if (!answer || !engine.feed(*answer)) return 0;
  std::uint8_t plain[256];
  (void)engine.feed(server.seal(23, Bytes{'o', 'k'}));
  while (engine.readPlaintext(plain) > 0) {
  }
  return 0;
}
