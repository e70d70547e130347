#include "carrier/bpipe.hpp"

#include <algorithm>
#include <cstring>

#include "core/gather.hpp"

namespace vestral::carrier {
namespace {

Error cancelledError() {
  return Error("pipe operation cancelled");
}

}  // namespace

Error closedPipeError() {
  return Error::closed("io: read/write on closed pipe");
}

std::size_t bpipe::take(std::span<std::uint8_t> p) {
  const std::size_t total = copyOut(p);
  if (total > 0) trim();
  return total;
}

std::size_t bpipe::copyOut(std::span<std::uint8_t> p) {
  std::size_t total = 0;
  // At most two runs: up to the end of the ring, then on from its start.
  while (total < p.size() && buffered() > 0) {
    const std::size_t run = (w > r) ? w - r : storage_ - r;
    const std::size_t n = std::min(run, p.size() - total);
    std::memcpy(p.data() + total, buf.get() + r, n);
    r = (r + n) % storage_;
    full = false;
    total += n;
  }
  return total;
}

std::size_t bpipe::put(std::span<const std::uint8_t> p) {
  const std::size_t want = std::min(p.size(), free());
  if (want == 0) return 0;
  grow(buffered() + want);
  std::size_t total = 0;
  while (total < want) {
    const std::size_t run = (w < r) ? r - w : storage_ - w;
    const std::size_t n = std::min(run, want - total);
    std::memcpy(buf.get() + w, p.data() + total, n);
    w = (w + n) % storage_;
    if (w == r) full = true;
    total += n;
  }
  return total;
}

void bpipe::grow(std::size_t need) {
  if (need <= storage_) return;
  std::size_t next = std::max(storage_, std::min(kInitialRing, size));
  while (next < need) next = std::min(next * 2, size);
  auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(next);
  const std::size_t n = buffered();
  if (n > 0) copyOut(std::span(bigger.get(), n));
  buf = std::move(bigger);
  storage_ = next;
  r = 0;
  w = n % storage_;
  full = n == storage_;
}

void bpipe::trim() {
  if (buffered() > 0 || storage_ == 0) return;
  if (storage_ > kInitialRing || closed || rerr) {
    buf.reset();
    storage_ = 0;
  }
  r = w = 0;
}

void bpipe::broadcast() {
  cond.notifyAll();
  if (onChange) onChange();
}

asio::awaitable<net::IoResult> bpipeReader::read(std::span<std::uint8_t> p,
                                                 asio::cancellation_slot slot) {
  auto keep = p_;
  bpipe& b = *keep;
  net::CancelGuard guard(slot, b.cond);
  for (;;) {
    if (b.buffered() > 0) {
      const std::size_t n = b.take(p);
      b.broadcast();
      co_return net::IoResult{n, std::nullopt};
    }
    if (b.closed) co_return net::IoResult{0, Error::endOfStream()};
    if (b.rerr) co_return net::IoResult{0, *b.rerr};
    if (guard.cancelled()) co_return net::IoResult{0, cancelledError()};
    if (p.empty()) co_return net::IoResult{0, std::nullopt};
    co_await b.cond.wait();
  }
}

std::size_t bpipeReader::tryRead(std::span<std::uint8_t> p) {
  const std::size_t n = p_->take(p);
  // Wakes a writer waiting for room, but not onChange: its owner is the caller.
  if (n > 0) p_->cond.notifyAll();
  return n;
}

std::optional<Error> bpipeReader::close() {
  p_->rerr = closedPipeError();
  p_->trim();
  p_->broadcast();
  return std::nullopt;
}

asio::awaitable<net::IoResult> bpipeWriter::write(std::span<const std::uint8_t> p,
                                                  asio::cancellation_slot slot) {
  const ByteView one[1] = {p};
  co_return co_await writev(one, slot);
}

asio::awaitable<net::IoResult> bpipeWriter::writev(std::span<const ByteView> pieces,
                                                   asio::cancellation_slot slot) {
  auto keep = p_;
  bpipe& b = *keep;
  if (b.closed) co_return net::IoResult{0, closedPipeError()};
  if (b.rerr) co_return net::IoResult{0, *b.rerr};
  net::CancelGuard guard(slot, b.cond);
  GatherCursor src(pieces);
  const std::size_t total = src.remaining();
  while (src.remaining() > 0) {
    const std::size_t written = total - src.remaining();
    while (b.free() == 0) {
      if (b.rerr) co_return net::IoResult{written, *b.rerr};
      if (b.closed) co_return net::IoResult{written, closedPipeError()};
      if (guard.cancelled()) co_return net::IoResult{written, cancelledError()};
      co_await b.cond.wait();
    }
    src.take(std::min(b.free(), src.remaining()), [&b](ByteView run) { b.put(run); });
    b.broadcast();
  }
  co_return net::IoResult{total, std::nullopt};
}

std::optional<Error> bpipeWriter::close() {
  p_->closed = true;
  p_->trim();
  p_->broadcast();
  return std::nullopt;
}

std::pair<std::shared_ptr<bpipeReader>, std::shared_ptr<bpipeWriter>> bufferedPipe(
    const asio::any_io_executor& ex, std::size_t bufSize) {
  auto p = std::make_shared<bpipe>(ex, std::max<std::size_t>(bufSize, 1));
  return {std::make_shared<bpipeReader>(p), std::make_shared<bpipeWriter>(p)};
}

}  // namespace vestral::carrier
