#include "wire/relay_copy.hpp"

#include <array>
#include <optional>

#include <asio/experimental/awaitable_operators.hpp>

#include "core/error.hpp"
#include "wire/buffer_pool.hpp"

namespace vestral::wire {
namespace {

constexpr std::size_t kLargeBufSize = 256 * 1024;
constexpr std::size_t kSmallBufSize = 2048;

BufferPool& largeBuffers() {
  static BufferPool pool(kLargeBufSize, 64, kLargeBufSize);
  return pool;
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
  std::array<std::uint8_t, kSmallBufSize> small;
  BufferPool::Lease lease;
  for (;;) {
    std::span<std::uint8_t> buf(small);
    if (lease) buf = std::span(lease.buf());
    if (other == Flow::kFailed) co_return Error::closed("relay: the other direction failed");
    if (other == Flow::kEnded) src.setReadDeadline(net::deadlineAfter(idle));
    auto r = co_await src.read(buf);
    if (r.n > 0) {
      if (other == Flow::kEnded) dst.setWriteDeadline(net::deadlineAfter(idle));
      auto w = co_await dst.write(buf.first(r.n));
      if (w.err) co_return w.err;
      if (w.n < r.n) co_return Error("relay: short write");
    }
    if (r.err) {
      if (r.err->isEndOfStream()) co_return std::nullopt;
      co_return r.err;
    }
    if (!lease && r.n == small.size()) {
      lease = largeBuffers().acquire();
      lease.buf().resize(kLargeBufSize);
    } else if (lease && r.n <= small.size()) {
      lease.release();
    }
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

}  // namespace

asio::awaitable<void> copyBothWays(net::Conn& a, net::Conn& b, net::Clock::duration idle) {
  using namespace asio::experimental::awaitable_operators;
  RelayState state{idle};
  co_await (copyOneWay(a, b, state, 0) && copyOneWay(b, a, state, 1));
}

}  // namespace vestral::wire
