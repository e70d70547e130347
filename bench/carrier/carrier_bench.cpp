// Bulk throughput of tunnel streams over the HTTP/2 carrier against a plain TCP connection, all on
// loopback and on one loop (client and server share the thread, as in the raw comparison).
#include <benchmark/benchmark.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "carrier/h2_stream.hpp"
#include "net/loop.hpp"
#include "support/h2_server.hpp"
#include "support/loopback.hpp"

namespace vestral::carrier {
namespace {

// Largest single read or write the helpers issue, so one 64 MiB iteration takes at least 67108864
// / 262144 = 256 passes of fill or drain.
constexpr std::size_t kChunk = 256 * 1024;
// Bytes per iteration in the measured direction. SetBytesProcessed multiplies the iteration count
// by it, except in the echo case, which splits it across streams.
constexpr std::size_t kPerIteration = 64 * 1024 * 1024;

// Arg 0: the transport's own windows; 1 and 2: Chromium 156's and Firefox ESR 153's opening,
// whose smaller initial windows grow through WINDOW_UPDATEs as the reader consumes.
TransportOptions optionsFor(std::int64_t profileArg) {
  // Indexed straight by the benchmark argument, so only 0, 1 and 2 may be passed; the
  // registrations below use exactly those.
  const char* names[] = {"", "chrome156", "firefox153"};
  return TransportOptions{.browser = browserHttp(names[profileArg])};
}

// Reads until exactly n bytes have arrived, asking for at most min(n, 256 KiB) each time, so it
// never takes bytes beyond this iteration's share. Returns false on the first failed read.
// Example: n = 300 KiB asks for 256 KiB, then for whatever is left.
asio::awaitable<bool> drain(net::Conn& c, std::size_t n) {
  // Static, so it is allocated once. Concurrent readers in the echo benchmark all land their bytes
  // in it; this works because the contents are never inspected.
  static std::vector<std::uint8_t> buf(kChunk);  // one loop: shared by every reader
  while (n > 0) {
    auto r = co_await c.read(std::span(buf).first(std::min(n, buf.size())));
    if (!r.ok()) co_return false;
    // Short reads are normal: subtract what arrived and ask again.
    n -= r.n;
  }
  co_return true;
}

// Mirror of drain: writes n bytes of 'x' in chunks of at most 256 KiB, counts partial writes and
// returns false on the first failed write.
asio::awaitable<bool> fill(net::Conn& c, std::size_t n) {
  static const std::vector<std::uint8_t> buf(kChunk, 'x');
  while (n > 0) {
    auto w = co_await c.write(std::span(buf).first(std::min(n, buf.size())));
    if (!w.ok()) co_return false;
    n -= w.n;
  }
  co_return true;
}

// The raw carrier's ceiling: one TCP connection, writer and reader on the same loop.
void BM_RawTcp(benchmark::State& state) {
  net::runBlocking([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = co_await testing::tcpPair();
    for (auto _ : state) {
      bool wrote = false;
      // Only the writer runs as a separate coroutine. The body awaits the reader, so an iteration
      // ends once all kPerIteration bytes have been read.
      asio::co_spawn(
          ex, [&, a = a]() -> asio::awaitable<void> { wrote = co_await fill(*a, kPerIteration); },
          asio::detached);
      const bool read = co_await drain(*b, kPerIteration);
      // Either side failing marks the run. wrote is checked only after drain returns.
      if (!read || !wrote) state.SkipWithError("transfer failed");
    }
    a->close();
    b->close();
  }());
  // Throughput counts one direction: iterations × 64 MiB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPerIteration));
}
BENCHMARK(BM_RawTcp)->Unit(benchmark::kMillisecond)->UseRealTime();

// Client to server through one stream's request body.
void BM_H2StreamUpload(benchmark::State& state) {
  net::runBlocking([&]() -> asio::awaitable<void> {
    testing::H2ServerOptions so;
    so.body = testing::H2ServerOptions::Body::kDiscard;
    auto server = testing::H2TestServer::start(co_await asio::this_coro::executor, so);
    // The transport dials the in-process test server, with its window profile chosen by the first
    // argument.
    auto t = NewTransport(server->dialer(), optionsFor(state.range(0)));
    const ClientConfig cfg{"", "bench.test"};
    // One stream is dialled before timing and reused by every iteration.
    auto c = co_await DialH2Stream(t, cfg);
    if (!c) {
      state.SkipWithError(c.error().message().c_str());
      server->stop();
      co_return;
    }
    net::ConnPtr conn = *c;
    for (auto _ : state) {
      // The target is taken before writing, so the wait below covers exactly this iteration's 64
      // MiB.
      const std::uint64_t target = server->bytesReceived + kPerIteration;
      // fill returning only means the client handed the bytes over. The 200 µs poll that follows
      // waits until the server has counted all of them, so the timing includes delivery.
      if (!co_await fill(*conn, kPerIteration)) state.SkipWithError("write failed");
      while (server->bytesReceived < target) co_await net::sleepFor(std::chrono::microseconds(200));
    }
    conn->close();
    server->stop();
  }());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPerIteration));
}
BENCHMARK(BM_H2StreamUpload)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Server to client through one stream's response body.
void BM_H2StreamDownload(benchmark::State& state) {
  net::runBlocking([&]() -> asio::awaitable<void> {
    testing::H2ServerOptions so;
    so.body = testing::H2ServerOptions::Body::kSource;
    // Each response body is exactly one iteration's worth, so each iteration dials a fresh stream
    // and drains it to its end.
    so.sourceBytes = kPerIteration;
    auto server = testing::H2TestServer::start(co_await asio::this_coro::executor, so);
    auto t = NewTransport(server->dialer(), optionsFor(state.range(0)));
    const ClientConfig cfg{"", "bench.test"};
    for (auto _ : state) {
      // Dialling is inside the timed loop, so each iteration also pays for opening a stream on the
      // transport.
      auto c = co_await DialH2Stream(t, cfg);
      if (!c) {
        state.SkipWithError(c.error().message().c_str());
        // A failed dial stops all further iterations rather than skipping one.
        break;
      }
      net::ConnPtr conn = *c;
      if (!co_await drain(*conn, kPerIteration)) state.SkipWithError("read failed");
      conn->close();
    }
    server->stop();
  }());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPerIteration));
}
BENCHMARK(BM_H2StreamDownload)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Many streams echoing at once over one pooled connection; bytes counted in both directions.
void BM_H2ConcurrentEcho(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  // Splits the iteration's bytes over the streams and quarters them. With 64 streams that is 64
  // MiB / 64 / 4 = 256 KiB each; with 1 stream it is 16 MiB. Each stream both sends and receives
  // perStream.
  const std::size_t perStream = kPerIteration / static_cast<std::size_t>(streams) / 4;
  net::runBlocking([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server = testing::H2TestServer::start(ex, {});
    auto t = NewTransport(server->dialer(), optionsFor(state.range(1)));
    const ClientConfig cfg{"", "bench.test"};
    for (auto _ : state) {
      // Shared by every stream coroutine of this iteration. All of them run on the one loop
      // thread.
      int done = 0, failed = 0;
      for (int i = 0; i < streams; ++i) {
        // The spawn returns at once, so all streams are in flight together. Each one dials its own
        // stream and runs a writer and reader pair.
        asio::co_spawn(
            ex,
            [&, t]() -> asio::awaitable<void> {
              auto c = co_await DialH2Stream(t, cfg);
              if (!c) {
                ++failed;
                // done also counts failures, so the wait loop ends even when a dial fails.
                ++done;
                co_return;
              }
              net::ConnPtr conn = *c;
              bool wrote = false;
              // The writer runs detached while the reader is awaited. drain finishing therefore
              // means the server's echo of the writer's bytes has fully come back.
              asio::co_spawn(
                  ex,
                  [&wrote, conn, perStream]() -> asio::awaitable<void> {
                    wrote = co_await fill(*conn, perStream);
                  },
                  asio::detached);
              const bool read = co_await drain(*conn, perStream);
              if (!read || !wrote) ++failed;
              conn->close();
              ++done;
            },
            asio::detached);
      }
      while (done < streams) co_await net::sleepFor(std::chrono::microseconds(500));
      // Checked once all streams are done; a single failed stream marks the whole run.
      if (failed > 0) state.SkipWithError("stream failed");
    }
    // Read after all iterations: how many carrier connections the server saw for every stream of
    // the run.
    state.counters["connections"] = static_cast<double>(server->connections);
    server->stop();
  }());
  // Both directions count: for example 64 streams × 256 KiB × 2 = 32 MiB per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * streams *
                          static_cast<std::int64_t>(perStream));
}
// 1 and 64 streams, each against window profiles 0 to 2: six runs.
BENCHMARK(BM_H2ConcurrentEcho)->ArgsProduct({{1, 64}, {0, 1, 2}})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vestral::carrier
