/*
 * Tests the buffered pipe from bufferedPipe: a reader end and a writer end that share a bounded
 * buffer on one executor. Each test runs a coroutine under net::runBlocking. Where a writer must
 * block, it runs as a detached task and settle gives it turns, so the main coroutine can check
 * whether it has finished. The tests cover back-pressure at the capacity, byte order across ring
 * wrap-around with write and writev, storage that grows with the buffered bytes and is released
 * once drained, and how each end's close shows up on reads and writes.
 */
#include "carrier/bpipe.hpp"

#include <numeric>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "net/loop.hpp"
#include "support/coro.hpp"

namespace vestral::carrier {
namespace {

// The i / 251 term shifts the sequence every 251 bytes, so it does not repeat every 256 bytes and
// a misplaced chunk shows up as a mismatch.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<std::uint8_t>((i * 7 + seed + i / 251) & 0xff);
  return v;
}

// Lets every runnable task of the loop take its turn.
asio::awaitable<void> settle() {
  // Zero-length sleeps only yield; twenty of them give spawned tasks repeated turns to run until
  // they block or finish.
  for (int i = 0; i < 20; ++i) co_await net::sleepFor(std::chrono::milliseconds(0));
}

TEST(Bpipe, WriterSuspendsWhenFullAndResumesAsReaderDrains) {
  net::runBlocking([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [r, w] = bufferedPipe(ex, defaultPipeBuf);
    const auto data = pattern(3 * 1024 * 1024);
    bool done = false;
    net::IoResult wr;
    // The writer captures data, done and wr by reference from this coroutine's frame, which
    // outlives it because the reads below wait for all of its bytes.
    asio::co_spawn(
        ex,
        [&, w = w]() -> asio::awaitable<void> {
          wr = co_await w->write(data);
          done = true;
        },
        asio::detached);
    co_await settle();
    EXPECT_FALSE(done);
    // With 3 MiB to write and no reader yet, the writer has filled exactly defaultPipeBuf bytes
    // and is suspended.
    EXPECT_EQ(r->buffered(), defaultPipeBuf);
    EXPECT_EQ(r->storageSize(), defaultPipeBuf);  // grown no further than the capacity

    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> buf(300 * 1024);
    while (got.size() < data.size()) {
      auto rr = co_await r->read(buf);
      CO_ASSERT_TRUE(rr.ok());
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(rr.n));
    }
    co_await settle();
    EXPECT_TRUE(done);
    EXPECT_TRUE(wr.ok());
    EXPECT_EQ(wr.n, data.size());
    EXPECT_TRUE(got == data);
  }());
}

// A small ring and odd chunk sizes make every copy wrap around the end at some point.
TEST(Bpipe, BytesKeepTheirOrderAcrossWrapAround) {
  net::runBlocking([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Writes of up to 13 bytes exceed this 7-byte ring, so the writer suspends mid-write and reads
    // often get fewer bytes than they ask for.
    auto [r, w] = bufferedPipe(ex, 7);
    const auto data = pattern(5000, 3);
    asio::co_spawn(
        ex,
        [&, w = w]() -> asio::awaitable<void> {
          std::size_t off = 0, step = 1;
          bool gathered = false;
          while (off < data.size()) {
            const std::size_t n = std::min(step, data.size() - off);
            const auto chunk = std::span(data).subspan(off, n);
            if (gathered) {
              // Every other write as pieces, one of them empty, larger than the ring at times.
              const ByteView pieces[] = {chunk.first(n / 2), {}, chunk.subspan(n / 2)};
              const auto wr = co_await w->writev(pieces);
              EXPECT_EQ(wr.n, n);
            } else {
              co_await w->write(chunk);
            }
            gathered = !gathered;
            off += n;
            // Write sizes cycle 1 to 13 and reads cycle 5 to 11, then 1 to 11, so the two rarely
            // line up.
            step = step % 13 + 1;
          }
          // Closing after the last write makes the reader's next read of an empty pipe report end
          // of stream, which ends the loop.
          w->close();
        },
        asio::detached);
    std::vector<std::uint8_t> got;
    std::size_t step = 5;
    for (;;) {
      std::vector<std::uint8_t> buf(step);
      auto rr = co_await r->read(buf);
      if (!rr.ok()) {
        EXPECT_TRUE(rr.err->isEndOfStream());
        break;
      }
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(rr.n));
      step = step % 11 + 1;
    }
    EXPECT_TRUE(got == data);
  }());
}

// The storage follows what is buffered: a stream that carries a few bytes never holds a
// capacity-sized block, a burst's block is given back once drained, a closed pipe holds nothing.
TEST(Bpipe, StorageGrowsWithWhatIsBufferedAndIsGivenBack) {
  net::runBlocking([]() -> asio::awaitable<void> {
    constexpr std::size_t kRing = bpipe::kInitialRing;
    auto [r, w] = bufferedPipe(co_await asio::this_coro::executor, 256 * 1024);
    EXPECT_EQ(r->storageSize(), 0u);
    std::vector<std::uint8_t> sent, got;
    std::uint8_t seed = 0;
    // Each put must finish with no concurrent reader, so everything buffered in this test stays
    // under the 256 KiB capacity.
    const auto put = [&](std::size_t n) -> asio::awaitable<void> {
      const auto data = pattern(n, ++seed);
      auto wr = co_await w->write(data);
      EXPECT_TRUE(wr.ok());
      sent.insert(sent.end(), data.begin(), data.end());
    };
    const auto drain = [&](std::size_t n) -> asio::awaitable<void> {
      std::vector<std::uint8_t> buf(7000);
      while (n > 0) {
        auto rr = co_await r->read(std::span(buf).first(std::min(n, buf.size())));
        CO_ASSERT_TRUE(rr.ok());
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(rr.n));
        n -= rr.n;
      }
    };
    co_await put(10);
    EXPECT_EQ(r->storageSize(), kRing);
    // Draining 6 leaves 4 bytes starting at offset 6, so the next put wraps around the ring's end.
    co_await drain(6);
    co_await put(kRing - 4);  // fills the first ring exactly, wrapping around its end
    EXPECT_EQ(r->buffered(), kRing);
    EXPECT_EQ(r->storageSize(), kRing);
    co_await put(20000);  // grows while wrapped
    EXPECT_EQ(r->storageSize(), 4 * kRing);
    co_await drain(r->buffered());
    EXPECT_TRUE(got == sent);
    EXPECT_EQ(r->storageSize(), 0u);  // the burst's block is given back
    co_await put(1);
    co_await drain(1);
    EXPECT_EQ(r->storageSize(), kRing);  // a small ring stays for the next bytes
    co_await put(3);
    w->close();
    EXPECT_EQ(r->storageSize(), kRing);  // buffered bytes stay readable
    co_await drain(3);
    // Once the pipe is closed and drained, even the small ring is released.
    EXPECT_EQ(r->storageSize(), 0u);
    EXPECT_TRUE(got == sent);
  }());
}

TEST(Bpipe, ReaderGetsBufferedBytesThenEndOfStream) {
  net::runBlocking([]() -> asio::awaitable<void> {
    auto [r, w] = bufferedPipe(co_await asio::this_coro::executor, defaultPipeBuf);
    const auto data = pattern(10);
    auto wr = co_await w->write(data);
    EXPECT_EQ(wr.n, 10u);
    // close reports no error on a writer end that is open.
    EXPECT_FALSE(w->close().has_value());
    std::vector<std::uint8_t> buf(64);
    auto rr = co_await r->read(buf);
    CO_ASSERT_TRUE(rr.ok());
    EXPECT_EQ(rr.n, 10u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buf.begin()));
    // End of stream repeats on every read after the buffer is empty, each with a count of zero.
    for (int i = 0; i < 2; ++i) {
      rr = co_await r->read(buf);
      CO_ASSERT_TRUE(rr.err.has_value());
      EXPECT_TRUE(rr.err->isEndOfStream());
      EXPECT_EQ(rr.n, 0u);
    }
  }());
}

TEST(Bpipe, ClosingTheReadEndFailsABlockedWriterWithTheCountWritten) {
  net::runBlocking([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [r, w] = bufferedPipe(ex, 16);
    const auto data = pattern(40);
    std::optional<net::IoResult> wr;
    asio::co_spawn(
        ex, [&, w = w]() -> asio::awaitable<void> { wr = co_await w->write(data); },
        asio::detached);
    co_await settle();
    EXPECT_FALSE(wr.has_value());
    std::vector<std::uint8_t> buf(4);
    EXPECT_EQ((co_await r->read(buf)).n, 4u);  // room for 4 more: 20 written in all
    co_await settle();
    // Closing the read end wakes the suspended writer, which returns the 20 bytes it got in
    // together with the closed-pipe error.
    r->close();
    co_await settle();
    CO_ASSERT_TRUE(wr.has_value());
    EXPECT_EQ(wr->n, 20u);
    CO_ASSERT_TRUE(wr->err.has_value());
    EXPECT_EQ(wr->err->message(), closedPipeError().message());
    EXPECT_TRUE(wr->err->isClosed());
  }());
}

TEST(Bpipe, ClosedEnds) {
  struct Case {
    const char* name;
    bool closeReader;
    bool closeWriter;
    std::size_t buffered;     // written before closing
    std::size_t wantRead;     // first read's count
    const char* wantReadErr;  // "" none, "eof", "closed"
    bool writeFails;
  };
  // A write after either end is closed fails with no bytes taken. A read returns buffered bytes
  // first; with nothing buffered it reports end of stream when the writer end is closed, or closed
  // when only the reader end is.
  const Case cases[] = {
      {"writer closed, empty", false, true, 0, 0, "eof", true},
      {"writer closed, bytes left", false, true, 5, 5, "", true},
      {"reader closed, empty", true, false, 0, 0, "closed", true},
      {"reader closed, bytes left stay readable", true, false, 5, 5, "", true},
      {"both closed, empty", true, true, 0, 0, "eof", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::runBlocking([&]() -> asio::awaitable<void> {
      auto [r, w] = bufferedPipe(co_await asio::this_coro::executor, 64);
      const auto data = pattern(c.buffered);
      // With buffered 0 this is an empty write, which leaves the pipe empty.
      co_await w->write(data);
      if (c.closeReader) r->close();
      if (c.closeWriter) w->close();
      std::vector<std::uint8_t> buf(64);
      auto rr = co_await r->read(buf);
      EXPECT_EQ(rr.n, c.wantRead);
      const std::string want = c.wantReadErr;
      if (want.empty()) {
        EXPECT_FALSE(rr.err.has_value());
      } else if (want == "eof") {
        EXPECT_TRUE(rr.err && rr.err->isEndOfStream());
      } else {
        EXPECT_TRUE(rr.err && rr.err->isClosed());
      }
      const std::uint8_t one = 1;
      auto wr = co_await w->write(std::span(&one, 1));
      EXPECT_EQ(wr.n, 0u);
      EXPECT_EQ(wr.err.has_value(), c.writeFails);
      if (wr.err) {
        EXPECT_EQ(wr.err->message(), closedPipeError().message());
      }
    }());
  }
}

}  // namespace
}  // namespace vestral::carrier
