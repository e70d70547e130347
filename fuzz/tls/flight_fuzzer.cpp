// A valid ServerHello from the scripted server, then one handshake message of the encrypted
// flight (EncryptedExtensions, Certificate, CompressedCertificate, CertificateVerify or
// Finished) replaced by the fuzzer's bytes, sealed under the real handshake key. This reaches the
// parsers behind the record protection, which arbitrary wire bytes never do.
#include <cstdint>
#include <cstdlib>

#include "scripted_server.hpp"
#include "test_pki.hpp"
#include "tls/client_engine.hpp"
#include "tls/system_trust.hpp"

namespace {

using namespace vestral;

struct Fixture {
  Fixture() : leaf(pki.leaf("fuzz", testing::KeyType::kP256, {"fuzz.test"})) {
    setenv("SSL_CERT_FILE", pki.caFile().c_str(), 1);
  }
  testing::TestPki pki;
  testing::CertFiles leaf;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  if (size < 1) return 0;
  static constexpr std::uint8_t kTargets[] = {8, 11, 25, 15, 20};
  const std::uint8_t target = kTargets[data[0] % 5];
  // Edge offers brotli certificate compression and sends a single X25519 share: cheap to start.
  const auto profile = (data[0] & 0x80) ? tls::ProfileId::kChrome : tls::ProfileId::kEdge;
  tls::ClientEngine engine(tls::ClientSettings{.serverName = "fuzz.test", .alpn = std::nullopt, .insecure = (data[0] & 0x40) != 0,
      .verifier = tls::systemTrust(), .clock = tls::systemClock()},
                           tls::makeHelloBuilder(profile, vestral::systemRandom()), vestral::systemRandom());
  if (!engine.start()) return 0;
  Bytes hello;
  engine.takeOutput(hello);
  testing::ScriptedServer server;
  server.certFile = fixture.leaf.cert;
  server.keyFile = fixture.leaf.key;
  if (target == 25) server.compressCertificate = 2;
  const Bytes replacement(data + 1, data + size);
  server.edit = [&](std::uint8_t type, Bytes& message) {
    if (type == (target == 25 ? 25 : target)) message = replacement;
  };
  auto flight = server.respond(hello);
  if (!flight) return 0;
  (void)engine.feed(*flight);
  std::uint8_t plain[256];
  while (engine.readPlaintext(plain) > 0) {
  }
  return 0;
}
