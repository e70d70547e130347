// A bounded in-memory pipe: the request body of an HTTP/2 stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "net/co_sync.hpp"
#include "net/conn.hpp"

namespace vestral::carrier {

inline constexpr std::size_t defaultPipeBuf = 2097152;

// Errors of kind kClosed, for use of a pipe end after it was closed.
Error closedPipeError();

// The shared ring. Only the loop touches it, so `mu` of a threaded design has no counterpart;
// `cond` is a signal that wakes every waiting reader and writer after each change.
//
// The capacity bounds what may be buffered; the storage behind the ring is only as large as
// the bytes buffered so far need (from kInitialRing, doubling up to the capacity) and is given
// back once it drains, so that an idle or finished stream holds no more than kInitialRing and a
// closed one nothing. Holding a capacity-sized block per stream instead costs the process heap
// that fragments and stays resident long after the streams are gone.
class bpipe {
 public:
  static constexpr std::size_t kInitialRing = 16 * 1024;

  bpipe(const asio::any_io_executor& ex, std::size_t capacity) : cond(ex), size(capacity) {}

  std::size_t capacity() const { return size; }
  std::size_t buffered() const {
    if (full) return storage_;
    return storage_ == 0 ? 0 : (w + storage_ - r) % storage_;
  }
  std::size_t free() const { return size - buffered(); }
  // Bytes currently allocated behind the ring.
  std::size_t storageSize() const { return storage_; }

  // Copies what is buffered, up to p.size(), without waiting; 0 when nothing is.
  std::size_t take(std::span<std::uint8_t> p);
  // Copies as much of p as fits, without waiting.
  std::size_t put(std::span<const std::uint8_t> p);
  void broadcast();
  // Gives the storage back when nothing is buffered and it is larger than a fresh ring, or
  // when an end is closed and no more bytes can come.
  void trim();

  net::Signal cond;
  std::size_t size;  // the capacity C
  std::size_t r = 0;
  std::size_t w = 0;
  bool full = false;
  std::optional<Error> rerr;
  bool closed = false;
  // Called after every change made through a coroutine call or close, for a consumer that is
  // not a coroutine (the HTTP/2 sender).
  std::function<void()> onChange;

 private:
  std::size_t copyOut(std::span<std::uint8_t> p);
  // Makes the storage hold at least `need` bytes, keeping the buffered bytes in order.
  void grow(std::size_t need);

  std::unique_ptr<std::uint8_t[]> buf;
  std::size_t storage_ = 0;
};

class bpipeReader {
 public:
  explicit bpipeReader(std::shared_ptr<bpipe> p) : p_(std::move(p)) {}

  // Returns what is buffered (at least one byte), waiting only while nothing is; end of stream
  // once the writer has closed and the ring is empty. Firing `slot` ends a wait early with an
  // error of no particular kind.
  asio::awaitable<net::IoResult> read(std::span<std::uint8_t> p, asio::cancellation_slot slot = {});
  // Buffered bytes stay readable; writers fail from now on.
  std::optional<Error> close();

  // For the HTTP/2 sender, which may not wait: takes buffered bytes at once.
  std::size_t tryRead(std::span<std::uint8_t> p);
  bool writerClosed() const { return p_->closed; }
  bool readerClosed() const { return p_->rerr.has_value(); }
  std::size_t buffered() const { return p_->buffered(); }
  std::size_t storageSize() const { return p_->storageSize(); }
  void setOnChange(std::function<void()> f) { p_->onChange = std::move(f); }

 private:
  std::shared_ptr<bpipe> p_;
};

class bpipeWriter {
 public:
  explicit bpipeWriter(std::shared_ptr<bpipe> p) : p_(std::move(p)) {}

  // Suspends until all of `p` is in the ring. Fails with the closed-pipe error and the count
  // written so far once either end is closed; firing `slot` ends a wait early likewise with an
  // error of no particular kind.
  asio::awaitable<net::IoResult> write(std::span<const std::uint8_t> p,
                                       asio::cancellation_slot slot = {});
  // The same for the pieces of one write, in order, as if joined; the reader hears of them once
  // per round of copying rather than once per piece.
  asio::awaitable<net::IoResult> writev(std::span<const ByteView> pieces,
                                        asio::cancellation_slot slot = {});
  // Readers get the buffered bytes, then end of stream.
  std::optional<Error> close();

 private:
  std::shared_ptr<bpipe> p_;
};

// Both ends are used on the loop of `ex`.
std::pair<std::shared_ptr<bpipeReader>, std::shared_ptr<bpipeWriter>> bufferedPipe(
    const asio::any_io_executor& ex, std::size_t bufSize);

}  // namespace vestral::carrier
