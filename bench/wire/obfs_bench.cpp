// Frame stream costs: codec throughput, random bytes spent on padding, and allocations of a
// steady-state ObfsConn write and read.
#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "wire/frame.hpp"
#include "wire/obfs_conn.hpp"

namespace {

// Counts every operator new call in the process. Relaxed ordering is enough because only totals
// before and after a loop are compared.
std::atomic<std::uint64_t> gAllocations{0};

}  // namespace

// Every allocation of the process goes through here so a benchmark can count its own.
void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  // A zero-size request becomes 1 byte, so each call gets a distinct non-null pointer. Failure
  // throws bad_alloc, as a replacement operator new must.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Replaced together with new so malloc'd memory is always released with free; both the plain and
// sized forms are needed.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using namespace vestral;
using namespace vestral::wire;

constexpr LengthMask kMask = {0x5a, 0xc3};
constexpr auth::UUID kUuid{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};

// Byte i is (i*31 + 7) mod 256, e.g. 7, 38, 69.
Bytes payload(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return b;
}

// Ceiling division: n = 2 × maxFramePayload + 1 gives 3 frames, and n = 0 gives 0.
std::size_t frameCount(std::size_t n) {
  return (n + maxFramePayload - 1) / maxFramePayload;
}

void BM_FrameEncode(benchmark::State& state) {
  const Bytes data = payload(static_cast<std::size_t>(state.range(0)));
  RandomPool pool(systemRandom());
  if (!pool.seed()) state.SkipWithError("seed");
  Bytes wire;
  // Reserved to the largest possible encoding, so clear() keeps the capacity and appending in the
  // loop does not reallocate.
  wire.reserve(maxDataFramesSize(data.size()));
  // Taken after seeding, so only draws made while encoding count.
  const std::uint64_t drawnBefore = pool.bytesDrawn();
  for (auto _ : state) {
    wire.clear();
    appendDataFrames(wire, data, kMask, pool);
    benchmark::DoNotOptimize(wire.data());
  }
  // Dividing the random bytes drawn by iterations × frames per payload gives the padding
  // randomness per frame.
  const double frames = static_cast<double>(state.iterations() * frameCount(data.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.counters["rand_bytes_per_frame"] =
      static_cast<double>(pool.bytesDrawn() - drawnBefore) / frames;
}
BENCHMARK(BM_FrameEncode)->Arg(256 * 1024)->Arg(1024);

void BM_FrameDecode(benchmark::State& state) {
  const Bytes data = payload(static_cast<std::size_t>(state.range(0)));
  RandomPool pool(systemRandom());
  if (!pool.seed()) state.SkipWithError("seed");
  Bytes wire;
  // Encoded once, outside the loop; only decoding is timed.
  appendDataFrames(wire, data, kMask, pool);
  Bytes out(data.size());
  for (auto _ : state) {
    ByteView rest(wire);
    std::size_t at = 0;
    while (!rest.empty()) {
      // Decodes one frame from the front, copies its payload into out at offset at and moves past
      // the consumed bytes, so the payloads reassemble in order.
      auto d = decodeFrame(rest, kMask);
      std::memcpy(out.data() + at, d->frame.payload.data(), d->frame.payload.size());
      at += d->frame.payload.size();
      rest = rest.subspan(d->consumed);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_FrameDecode)->Arg(256 * 1024)->Arg(1024);

// One direction of an in-memory carrier: what one end writes, the other reads. Its buffer is
// reserved up front so that the carrier itself allocates nothing.
struct Pipe {
  Bytes buf;
  // Bytes before this offset in buf have already been read.
  std::size_t readAt = 0;
};

class MemConn final : public net::Conn {
 public:
  MemConn(asio::any_io_executor ex, std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out)
      : ex_(std::move(ex)), in_(std::move(in)), out_(std::move(out)) {}
  asio::any_io_executor executor() const override { return ex_; }
  asio::awaitable<net::IoResult> read(std::span<std::uint8_t> buf) override {
    // Returns as much as is unread, up to buf.size(). When nothing is unread it reports end of
    // stream at once instead of waiting, so each read must follow the write that feeds it.
    const std::size_t n = std::min(buf.size(), in_->buf.size() - in_->readAt);
    if (n == 0) co_return net::IoResult{0, Error::endOfStream()};
    std::memcpy(buf.data(), in_->buf.data() + in_->readAt, n);
    in_->readAt += n;
    // Once fully read, the buffer is cleared but keeps its capacity, so the next write appends
    // into the reserved space.
    if (in_->readAt == in_->buf.size()) {
      in_->buf.clear();
      in_->readAt = 0;
    }
    co_return net::IoResult{n, std::nullopt};
  }
  asio::awaitable<net::IoResult> write(std::span<const std::uint8_t> buf) override {
    // Always succeeds in full, appending synchronously to the peer's pipe.
    out_->buf.insert(out_->buf.end(), buf.begin(), buf.end());
    co_return net::IoResult{buf.size(), std::nullopt};
  }
  std::optional<Error> close() override { return std::nullopt; }
  net::Addr localAddr() const override { return {}; }
  net::Addr remoteAddr() const override { return {}; }
  void setReadDeadline(net::Deadline) override {}
  void setWriteDeadline(net::Deadline) override {}

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<Pipe> in_;
  std::shared_ptr<Pipe> out_;
};

// Write(n) on one end, then Read until all n bytes arrived on the other (relay-sized reads).
void BM_ObfsConnWriteRead(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  asio::io_context ctx;
  auto pipe = std::make_shared<Pipe>();
  // Room for one write's largest encoding plus slack, so the pipe does not grow inside the timed
  // loop.
  pipe->buf.reserve(maxDataFramesSize(size) + 1024);
  // The direction that neither end is meant to use.
  auto unused = std::make_shared<Pipe>();
  ObfsOptions quiet;
  // Both noise delays are set to an hour, keeping timed noise frames out of the run.
  quiet.noiseMinDelay = quiet.noiseMaxDelay = std::chrono::hours(1);
  // Both ends use kUuid and the same 16-byte salt, so the reader can decode what the writer sends.
  auto writer = NewObfsConn(std::make_shared<MemConn>(ctx.get_executor(), unused, pipe), kUuid,
                            Bytes(16, 1), quiet);
  auto reader = NewObfsConn(std::make_shared<MemConn>(ctx.get_executor(), pipe, unused), kUuid,
                            Bytes(16, 1), quiet);
  const Bytes data = payload(size);
  Bytes out(256 * 1024);
  std::uint64_t allocs = 0;

  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        // One round: a single write of size bytes, then reads of up to 256 KiB until all of them
        // have arrived.
        const auto once = [&]() -> asio::awaitable<bool> {
          auto w = co_await (*writer)->write(data);
          if (!w.ok()) co_return false;
          std::size_t got = 0;
          while (got < size) {
            auto r = co_await (*reader)->read(out);
            if (!r.ok()) co_return false;
            got += r.n;
          }
          co_return true;
        };
        for (int i = 0; i < 16; ++i) co_await once();  // pools and caches reach their steady size
        // The count starts after warm-up, so it covers the timed iterations only.
        const std::uint64_t before = gAllocations.load();
        for (auto _ : state) {
          if (!co_await once()) state.SkipWithError("write/read failed");
        }
        allocs = gAllocations.load() - before;
        (*writer)->close();
        (*reader)->close();
      },
      asio::detached);
  // Runs the coroutine on this thread; state, allocs and the close calls happen inside it before
  // run() returns.
  ctx.run();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  // Allocations divided by timed iterations; for example, 32 allocations over 16 iterations
  // reports 2.
  state.counters["allocs_per_write_read"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ObfsConnWriteRead)->Arg(256 * 1024)->Arg(1024);

}  // namespace
