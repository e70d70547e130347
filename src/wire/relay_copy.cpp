#include "wire/relay_copy.hpp"

#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "core/error.hpp"
#include "net/co_sync.hpp"
#include "wire/buffer_pool.hpp"

namespace vestral::wire {
namespace {

constexpr std::size_t kLargeBufSize = 256 * 1024;
constexpr std::size_t kSmallBufSize = 2048;

// Never destroyed: a relay may give a buffer back during static destruction.
BufferPool& largeBuffers() {
  static BufferPool* pool = new BufferPool(kLargeBufSize, 64, kLargeBufSize);
  return *pool;
}
BufferPool& smallBuffers() {
  static BufferPool* pool = new BufferPool(kSmallBufSize, 32, kSmallBufSize);
  return *pool;
}

enum class Flow { kRunning, kEnded, kFailed };

// The two directions of one relay; both tasks run on the same loop.
struct RelayState {
  net::Clock::duration idle;
  Flow flow[2] = {Flow::kRunning, Flow::kRunning};
};

// Copies `src` into `dst` until `src` ends (no error) or a read or write fails (that error). Once
// the opposite direction has ended, every read and write gets the idle deadline; once it has
// failed, copying stops.
asio::awaitable<std::optional<Error>> copyStream(net::Conn& src, net::Conn& dst, const Flow& other,
                                                 net::Clock::duration idle) {
  bool large = false;
  BufferPool::Lease lease;
  for (;;) {
    if (other == Flow::kFailed) co_return Error::closed("relay: the other direction failed");
    if (other == Flow::kEnded) src.setReadDeadline(net::deadlineAfter(idle));
    // No buffer is held while the source has nothing: an idle relay costs only its frames. A
    // busy one keeps its large buffer and reads on without waiting first.
    net::IoResult r;
    if (!large) {
      lease.release();
      if (auto err = co_await src.waitReadable()) r.err = std::move(err);
    }
    if (r.ok()) {
      if (!lease) {
        lease = (large ? largeBuffers() : smallBuffers()).acquire();
        lease.buf().resize(large ? kLargeBufSize : kSmallBufSize);
      }
      r = co_await src.read(lease.buf());
    }
    if (r.n > 0) {
      if (other == Flow::kEnded) dst.setWriteDeadline(net::deadlineAfter(idle));
      auto w = co_await dst.write(std::span(lease.buf()).first(r.n));
      if (w.err) co_return w.err;
      if (w.n < r.n) co_return Error("relay: short write");
    }
    if (r.err) {
      if (r.err->isEndOfStream()) co_return std::nullopt;
      co_return r.err;
    }
    const bool wasLarge = large;
    large = large ? r.n > kSmallBufSize : r.n == kSmallBufSize;
    if (large != wasLarge) lease.release();
  }
}

asio::awaitable<void> copyOneWay(net::Conn& src, net::Conn& dst, RelayState& state,
                                 std::size_t self) {
  const Flow& other = state.flow[1 - self];
  const std::optional<Error> err = co_await copyStream(src, dst, other, state.idle);
  if (err) {
    state.flow[self] = Flow::kFailed;
    // The opposite direction reads from `dst` and writes to `src`: cut both waits now.
    dst.setReadDeadline(net::Clock::now());
    src.setWriteDeadline(net::Clock::now());
    co_return;
  }
  state.flow[self] = Flow::kEnded;
  if (dst.supportsCloseWrite()) {
    dst.setWriteDeadline(net::deadlineAfter(state.idle));
    co_await dst.closeWrite();
  }
  // The opposite direction may be waiting in a read of `dst` that began without a deadline.
  if (other == Flow::kRunning) dst.setReadDeadline(net::deadlineAfter(state.idle));
}

// The second direction, on a coroutine of its own; `finished` tells the first one it is over.
asio::awaitable<void> copyOtherWay(net::Conn& src, net::Conn& dst, RelayState& state,
                                   bool& finished, net::Signal& done) {
  co_await copyOneWay(src, dst, state, 1);
  finished = true;
  done.notifyAll();
}

}  // namespace

asio::awaitable<void> copyBothWays(net::Conn& a, net::Conn& b, net::Clock::duration idle) {
  // One direction runs here and only the other gets a coroutine of its own: an idle tunnel
  // keeps fewer frames than with a group of two.
  const auto ex = co_await asio::this_coro::executor;
  RelayState state{idle};
  bool finished = false;
  net::Signal done(ex);
  asio::co_spawn(ex, copyOtherWay(b, a, state, finished, done), asio::detached);
  co_await copyOneWay(a, b, state, 0);
  while (!finished) co_await done.wait();
}

}  // namespace vestral::wire
