// vestral-server costs: the handshake decoder per accepted or refused packet, whole tunnel set-ups
// per second on one worker, and bulk throughput of one tunnel stream on loopback.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>

#include "config.hpp"
#include "h2_test_client.hpp"
#include "carrier/raw_stream.hpp"
#include "net/loop.hpp"
#include "net/tcp_conn.hpp"
#include "wire/obfs_conn.hpp"
#include "server.hpp"
#include "ssl_conn.hpp"

namespace {

using namespace vestral;
using namespace vestral::server;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<auth::UUID> makeUsers(std::size_t n) {
  std::vector<auth::UUID> users(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < 16; ++j) users[i].bytes[j] = static_cast<std::uint8_t>(i * 16 + j + 1);
  }
  return users;
}

// Decoding a client's packet: the salt search over 33 offsets for every configured user. The
// matching user is the last one, the worst case for its offset. CPU time per iteration is the
// CPU one decode costs.
void BM_DecodeHandshake(benchmark::State& state) {
  const auto users = makeUsers(static_cast<std::size_t>(state.range(0)));
  const std::int64_t now = unixNow();
  wire::HandshakePayload p{now, 1, 1, {127, 0, 0, 1}, 443};
  std::vector<Bytes> packets;
  for (int i = 0; i < 64; ++i) packets.push_back(wire::EncodeHandshake(users.back(), p)->packet);
  std::size_t i = 0;
  for (auto _ : state) {
    wire::HandshakeDecoder d(users);
    auto o = d.decode(packets[i++ % packets.size()], now);
    if (o.state != wire::HandshakeDecoder::State::kAccepted) state.SkipWithError("not accepted");
    benchmark::DoNotOptimize(o);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_DecodeHandshake)->Arg(1)->Arg(16)->Arg(100)->Arg(1000);

// A prober's random bytes: every offset and user is tried and refused, the worst case of all.
void BM_RefuseGarbage(benchmark::State& state) {
  const auto users = makeUsers(static_cast<std::size_t>(state.range(0)));
  Bytes garbage(600);
  (void)fillRandom(systemRandom(), garbage);
  for (auto _ : state) {
    wire::HandshakeDecoder d(users);
    auto o = d.decode(garbage, unixNow());
    benchmark::DoNotOptimize(o);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RefuseGarbage)->Arg(1)->Arg(16)->Arg(100)->Arg(1000);

constexpr auth::UUID kUser{{0x6f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x49, 0x78, 0x8a, 0x6b, 0x5c, 0x4d,
                            0x3e, 0x2f, 0x1a, 0x0b}};

// One server with one worker, a discard destination and a client loop, shared by the end-to-end
// benchmarks.
struct Rig {
  Rig() : log("vestral-server", log::LevelError) {
    dir = fs::temp_directory_path() / fmt::format("vestral-server-bench-{}", ::getpid());
    fs::create_directories(dir);
    const std::string cmd = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
        "/CN=localhost "
        "-keyout {0}/key.pem -out {0}/cert.pem >/dev/null 2>&1",
        dir.string());
    if (std::system(cmd.c_str()) != 0) std::abort();
    ServerConfig cfg;
    cfg.listen = "127.0.0.1:0";
    cfg.cert = (dir / "cert.pem").string();
    cfg.key = (dir / "key.pem").string();
    cfg.users = {kUser};
    cfg.workers = 1;
    cfg.allowPrivateDestinations = true;
    server = std::move(*Server::create(cfg, log));
    server->start();
    sink = std::make_shared<tcp::acceptor>(client.context(),
                                           tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    sinkPort = sink->local_endpoint().port();
    asio::co_spawn(client.context(), discardLoop(), asio::detached);
    tls = *SslContext::client({"h2", "http/1.1"});
    tlsH2 = *SslContext::client({"h2"});
  }
  ~Rig() {
    server->stop();
    fs::remove_all(dir);
  }

  asio::awaitable<void> discard(tcp::socket s) {
    std::vector<char> buf(256 * 1024);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), net::kAsTuple);
      if (ec) break;
      received.fetch_add(n, std::memory_order_relaxed);
    }
  }
  asio::awaitable<void> discardLoop() {
    for (;;) {
      auto [ec, s] = co_await sink->async_accept(net::kAsTuple);
      if (ec) break;
      asio::co_spawn(client.context(), discard(std::move(s)), asio::detached);
    }
  }

  // TCP, TLS, the raw GET (or an HTTP/2 POST), the handshake and the response check.
  asio::awaitable<std::shared_ptr<wire::ObfsConn>> open(bool h2 = false) {
    auto t = co_await net::dialTcp("127.0.0.1", server->port());
    if (!t) co_return nullptr;
    auto conn = std::make_shared<SslConn>(h2 ? tlsH2 : tls, *t, false, "localhost");
    if (!co_await conn->handshake()) co_return nullptr;
    net::ConnPtr carrier;
    if (h2) {
      h2client = std::make_shared<testing::H2TestClient>(conn);
      h2client->start();
      std::string method = "POST";
      std::string path = "/api/v1/sync";
      carrier = co_await h2client->request(method, path);
    } else {
      std::string host = "localhost";
      std::string path;
      auto raw = co_await carrier::DialRawStream(conn, host, path);
      if (!raw) co_return nullptr;
      carrier = *raw;
    }
    wire::HandshakePayload p{unixNow(), 1, 1, {127, 0, 0, 1}, sinkPort};
    auto enc = wire::EncodeHandshake(kUser, p);
    if (!(co_await carrier->write(enc->packet)).ok()) co_return nullptr;
    std::array<std::uint8_t, 256> buf{};
    auto r = co_await carrier->read(buf);
    const auto want = wire::ComputeResponseHash(kUser, enc->salt);
    if (r.n < 32 || !std::equal(want.begin(), want.end(), buf.begin())) co_return nullptr;
    auto s = wire::NewObfsConn(carrier, kUser, enc->salt);
    co_return s ? *s : nullptr;
  }

  fs::path dir;
  log::Logger log;
  std::unique_ptr<Server> server;
  net::LoopThread client;
  std::shared_ptr<tcp::acceptor> sink;
  unsigned short sinkPort = 0;
  std::atomic<std::uint64_t> received{0};
  std::shared_ptr<SslContext> tls;
  std::shared_ptr<SslContext> tlsH2;
  std::shared_ptr<testing::H2TestClient> h2client;
};

Rig& rig() {
  static Rig r;
  return r;
}

// Whole tunnel set-ups against one server worker (the client shares the machine's other core).
void BM_TunnelSetup(benchmark::State& state) {
  Rig& r = rig();
  for (auto _ : state) {
    auto s = net::runOn(r.client.context(), r.open());
    if (!s) {
      state.SkipWithError("tunnel failed");
      break;
    }
    s->close();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_TunnelSetup)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Client → server → destination through one tunnel stream, 256 KiB writes as the relay makes;
// argument 0 the raw carrier, 1 the HTTP/2 carrier.
void BM_TunnelThroughput(benchmark::State& state) {
  Rig& r = rig();
  const bool h2 = state.range(0) == 1;
  state.SetLabel(h2 ? "h2" : "raw");
  auto s = net::runOn(r.client.context(), r.open(h2));
  if (!s) {
    state.SkipWithError("tunnel failed");
    return;
  }
  const Bytes chunk(256 * 1024, 0x42);
  constexpr std::size_t kPerIteration = 32u << 20;
  for (auto _ : state) {
    const std::uint64_t target = r.received.load() + kPerIteration;
    net::runOn(r.client.context(), [&]() -> asio::awaitable<void> {
      for (std::size_t sent = 0; sent < kPerIteration; sent += chunk.size())
        co_await s->write(chunk);
      while (r.received.load() < target) co_await net::sleepFor(std::chrono::microseconds(200));
    }());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPerIteration));
  s->close();
  if (r.h2client) {
    net::runOn(r.client.context(), [&]() -> asio::awaitable<void> {
      r.h2client->close();
      r.h2client.reset();
      co_return;
    }());
  }
}
BENCHMARK(BM_TunnelThroughput)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
