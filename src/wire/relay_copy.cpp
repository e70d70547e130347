#include "wire/relay_copy.hpp"

#include <array>

#include <asio/experimental/awaitable_operators.hpp>

#include "wire/buffer_pool.hpp"

namespace vestral::wire {
namespace {

constexpr std::size_t kLargeBufSize = 256 * 1024;
constexpr std::size_t kSmallBufSize = 2048;

BufferPool& largeBuffers() {
  static BufferPool pool(kLargeBufSize, 64, kLargeBufSize);
  return pool;
}

asio::awaitable<void> copyOneWay(net::Conn& src, net::Conn& dst, net::Clock::duration linger) {
  co_await copyStream(src, dst);
  if (dst.supportsCloseWrite()) co_await dst.closeWrite();
  dst.setReadDeadline(net::deadlineAfter(linger));
}

}  // namespace

asio::awaitable<std::optional<Error>> copyStream(net::Conn& src, net::Conn& dst) {
  std::array<std::uint8_t, kSmallBufSize> small;
  BufferPool::Lease lease;
  for (;;) {
    std::span<std::uint8_t> buf(small);
    if (lease) buf = std::span(lease.buf());
    auto r = co_await src.read(buf);
    if (r.n > 0) {
      auto w = co_await dst.write(buf.first(r.n));
      if (w.err || w.n < r.n) co_return w.err;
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

asio::awaitable<void> copyBothWays(net::Conn& a, net::Conn& b, net::Clock::duration linger) {
  using namespace asio::experimental::awaitable_operators;
  co_await (copyOneWay(a, b, linger) && copyOneWay(b, a, linger));
}

}  // namespace vestral::wire
