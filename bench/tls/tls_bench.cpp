// Record throughput and handshake cost of our TLS client, beside OpenSSL's own figures.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "ssl_server.hpp"
#include "test_pki.hpp"
#include "tls/client_engine.hpp"
#include "tls/system_trust.hpp"

namespace {

using namespace vestral;
// CPU time of this thread: the machine is shared, so wall time would measure the neighbours.
struct Clock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<Clock, duration>;
  // Converts this thread's CPU time to nanoseconds, so chrono arithmetic works on it. For example,
  // tv_sec 2 and tv_nsec 5 become 2000000005 ns.
  static time_point now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(duration(std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec));
  }
};

// Built on first use and then returned as-is, so every benchmark shares one CA.
testing::TestPki& pki() {
  static testing::TestPki p;
  return p;
}
// One P-256 leaf for bench.test, issued once and given to every server instance.
const testing::CertFiles& cert() {
  static const testing::CertFiles c = pki().leaf("bench", testing::KeyType::kP256, {"bench.test"});
  return c;
}

// Seal then open one record of `state.range(0)` bytes with the suite's AEAD, as the record
// layer does it: in place, one nonce per record.
void BM_RecordSealOpen(benchmark::State& state, std::uint16_t suiteId) {
  // suiteId must name a suite findSuite knows, since its result is dereferenced directly.
  const tls::SuiteInfo* suite = tls::findSuite(suiteId);
  // Sealer and opener get the same constant secret, sized to the suite's hash, so what one seals
  // the other can open.
  const Bytes secret(suite->hashBytes, 7);
  tls::RecordCipher sealer, opener;
  sealer.setKey(*suite, secret);
  opener.setKey(*suite, secret);
  const auto n = static_cast<std::size_t>(state.range(0));
  // Layout: 5-byte header, n plaintext bytes, 1 inner content-type byte and a 16-byte tag. For n =
  // 16384 that is 16406 bytes.
  Bytes record(5 + n + 1 + 16, 0x61);
  // TLS application-data header: type 23, legacy version 3.3, then length n + 17 big-endian. For n
  // = 16384, 16401 is 0x4011. n + 17 must stay below 65536 to fit the two bytes.
  const std::uint8_t header[5] = {23, 3, 3, static_cast<std::uint8_t>((n + 17) >> 8), static_cast<std::uint8_t>(n + 17)};
  for (auto _ : state) {
    auto body = std::span(record.data() + 5, n + 1);
    auto tag = std::span<std::uint8_t, 16>(record.data() + 5 + n + 1, 16);
    // Works in place on body and writes tag. open below checks and decrypts the same bytes, so
    // each iteration starts from a record of the same size.
    sealer.seal(header, body, tag);
    if (!opener.open(header, body, tag)) state.SkipWithError("open failed");
  }
  // Only the n plaintext bytes count, not the header, content-type byte or tag.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(n));
}
BENCHMARK_CAPTURE(BM_RecordSealOpen, aes128gcm, tls::kAes128GcmSha256)->Arg(16384);
BENCHMARK_CAPTURE(BM_RecordSealOpen, aes256gcm, tls::kAes256GcmSha384)->Arg(16384);
BENCHMARK_CAPTURE(BM_RecordSealOpen, chacha20poly1305, tls::kChaCha20Poly1305Sha256)->Arg(16384);

// Seal only, for the figure `openssl speed -evp aes-128-gcm` gives (it encrypts only).
void BM_RecordSeal(benchmark::State& state) {
  const tls::SuiteInfo* suite = tls::findSuite(tls::kAes128GcmSha256);
  const Bytes secret(suite->hashBytes, 7);
  tls::RecordCipher sealer;
  sealer.setKey(*suite, secret);
  const std::size_t n = 16384;
  Bytes record(5 + n + 1 + 16, 0x61);
  // Length fixed for n = 16384: 16384 + 17 = 16401 = 0x4011.
  const std::uint8_t header[5] = {23, 3, 3, 0x40, 0x11};
  for (auto _ : state) {
    sealer.seal(header, std::span(record.data() + 5, n + 1), std::span<std::uint8_t, 16>(record.data() + 5 + n + 1, 16));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_RecordSeal);

// The whole engine path for application data: send() framing + seal + handing the bytes over,
// and a server record in, opened, copied out.
void BM_EngineRoundTrip(benchmark::State& state) {
  testing::ScopedCertFile roots(pki().caFile());
  testing::MemoryServer server(testing::SslServerOptions{.cert = cert(), .ciphersuites = "TLS_AES_128_GCM_SHA256"});
  auto& random = vestral::systemRandom();
  tls::ClientEngine client(tls::ClientSettings{.serverName = "bench.test", .alpn = std::nullopt, .insecure = false,
      .verifier = tls::systemTrust(), .clock = tls::systemClock()},
                           tls::makeHelloBuilder(tls::ProfileId::kFirefox, random), random);
  ScratchBytes wire;
  (void)client.start();
  // The handshake is driven by hand. Client output goes to the in-memory server and its reply is
  // fed back, until the handshake completes, an error occurs, or the server sends nothing.
  while (!client.handshakeComplete() && !client.error()) {
    client.takeOutput(wire);
    Bytes back = server.exchange(wire);
    if (back.empty()) break;
    (void)client.feed(back);
  }
  // One more exchange after completion: the client's last output goes out and the server's reply
  // is fed in, so no handshake data is left for the timed loop.
  client.takeOutput(wire);
  Bytes tickets = server.exchange(wire);
  (void)client.feed(tickets);
  if (!client.handshakeComplete()) {
    state.SkipWithError("handshake failed");
    return;
  }
  const std::string payload(16384, 'x');
  std::array<std::uint8_t, 16384> plain{};
  // Room for two maximum-size records from the server.
  Bytes fromServer(2 * tls::kMaxCiphertext);
  // One server record to replay: libssl seals a fresh one per iteration outside the timing.
  for (auto _ : state) {
    (void)client.send(asBytes(payload));
    // Timed: the client frames and seals 16 KiB, then its output is collected.
    client.takeOutput(wire);
    // libssl's work is left out of the timing. It seals a fresh record for the client to open and
    // consumes the client's record, so the server's sequence keeps pace with the client's.
    state.PauseTiming();
    SSL_write(server.ssl(), payload.data(), static_cast<int>(payload.size()));
    const int n = BIO_read(SSL_get_wbio(server.ssl()), fromServer.data(), static_cast<int>(fromServer.size()));
    BIO_write(SSL_get_rbio(server.ssl()), wire.data(), static_cast<int>(wire.size()));
    SSL_read(server.ssl(), plain.data(), static_cast<int>(plain.size()));
    state.ResumeTiming();
    // Timed again: the server's record is copied into the engine's input space and committed, then
    // read out until no plaintext is left.
    auto space = client.inputSpace();
    std::memcpy(space.data(), fromServer.data(), static_cast<std::size_t>(n));
    (void)client.commitInput(static_cast<std::size_t>(n));
    while (client.readPlaintext(plain) > 0) {
    }
  }
  // Both directions count: 16384 bytes sent plus 16384 received per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * 16384);
}
BENCHMARK(BM_EngineRoundTrip);

// Handshakes against an in-memory libssl server; only the client's own work is timed.
void BM_HandshakeOurs(benchmark::State& state, tls::ProfileId profile) {
  testing::ScopedCertFile roots(pki().caFile());
  testing::SslServerOptions options{.cert = cert(), .ciphersuites = "TLS_AES_128_GCM_SHA256", .groups = "X25519"};
  auto& random = vestral::systemRandom();
  // A new server for every iteration, so each handshake is a full one; building it is outside
  // clientTime.
  for (auto _ : state) {
    testing::MemoryServer server(options);
    Clock::duration clientTime{};
    // clientTime sums only the client's own spans: construction, start and first output, then each
    // feed and its output. server.exchange falls outside them.
    auto t0 = Clock::now();
    tls::ClientEngine client(tls::ClientSettings{.serverName = "bench.test", .alpn = std::nullopt, .insecure = false,
        .verifier = tls::systemTrust(), .clock = tls::systemClock()},
                             tls::makeHelloBuilder(profile, random), random);
    (void)client.start();
    ScratchBytes wire;
    client.takeOutput(wire);
    clientTime += Clock::now() - t0;
    while (!client.handshakeComplete()) {
      Bytes back = server.exchange(wire);
      if (back.empty()) break;
      t0 = Clock::now();
      // A rejected feed ends the loop, and the completion check below then marks the run.
      if (!client.feed(back)) break;
      client.takeOutput(wire);
      clientTime += Clock::now() - t0;
    }
    if (!client.handshakeComplete()) state.SkipWithError("handshake failed");
    // With UseManualTime, this CPU time in seconds is the figure reported for the iteration.
    state.SetIterationTime(std::chrono::duration<double>(clientTime).count());
  }
}
BENCHMARK_CAPTURE(BM_HandshakeOurs, chrome, tls::ProfileId::kChrome)->UseManualTime();
BENCHMARK_CAPTURE(BM_HandshakeOurs, firefox, tls::ProfileId::kFirefox)->UseManualTime();
BENCHMARK_CAPTURE(BM_HandshakeOurs, safari, tls::ProfileId::kSafari)->UseManualTime();

// OpenSSL's own client against the same server, verifying the chain the same way.
void BM_HandshakeLibssl(benchmark::State& state) {
  testing::SslServerOptions options{.cert = cert(), .ciphersuites = "TLS_AES_128_GCM_SHA256", .groups = "X25519"};
  // The context is built once, outside the loop; only the per-connection objects are timed.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_load_verify_locations(ctx, pki().caFile().c_str(), nullptr);
  // The test CA is loaded and SSL_VERIFY_PEER is set, so libssl checks the chain, and
  // SSL_set1_host below checks the name.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  for (auto _ : state) {
    testing::MemoryServer server(options);
    Clock::duration clientTime{};
    auto t0 = Clock::now();
    SSL* ssl = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // SSL_set_bio gives ssl ownership of both memory BIOs, so SSL_free releases them too.
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
    SSL_set_tlsext_host_name(ssl, "bench.test");
    SSL_set1_host(ssl, "bench.test");
    SSL_do_handshake(ssl);
    clientTime += Clock::now() - t0;
    // At most four flights, ending early once the handshake finishes. Each round forwards
    // everything pending in out to the server.
    for (int round = 0; round < 4 && SSL_is_init_finished(ssl) != 1; ++round) {
      Bytes wire(static_cast<std::size_t>(BIO_ctrl_pending(out)));
      BIO_read(out, wire.data(), static_cast<int>(wire.size()));
      Bytes back = server.exchange(wire);
      t0 = Clock::now();
      BIO_write(in, back.data(), static_cast<int>(back.size()));
      SSL_do_handshake(ssl);
      clientTime += Clock::now() - t0;
    }
    if (SSL_is_init_finished(ssl) != 1) state.SkipWithError("libssl handshake failed");
    SSL_free(ssl);
    // Empties this thread's OpenSSL error queue, so one iteration's errors do not carry into the
    // next.
    ERR_clear_error();
    state.SetIterationTime(std::chrono::duration<double>(clientTime).count());
  }
  SSL_CTX_free(ctx);
}
BENCHMARK(BM_HandshakeLibssl)->UseManualTime();

}  // namespace
