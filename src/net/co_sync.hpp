// Waiting between coroutines of one loop: a wake-up signal, a cancellation that spans several
// waits, and a lock. All rely on the loop being single-threaded, so checking a condition and
// starting to wait cannot be interleaved.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>

#include "net/deadline_timer.hpp"
#include "net/loop.hpp"

namespace vestral::net {

// Wakes every coroutine waiting on it; waiters re-check their condition after each wake-up, as
// with a condition variable. The timer never expires: notifyAll() cancels the waits.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex)
      : timer_(ex, asio::steady_timer::time_point::max()) {}
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  asio::awaitable<void> wait() { co_await timer_.async_wait(kAsTuple); }
  // A wait that a connection deadline can cut short; check dl.fired() afterwards.
  asio::awaitable<void> wait(DeadlineTimer& dl) {
    co_await timer_.async_wait(asio::bind_cancellation_slot(dl.slot(), kAsTuple));
  }
  void notifyAll() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// Cancellation of one whole operation that may wait on a Signal several times: once `slot` fires
// the flag stays set and the signal wakes the operation so that it sees the flag.
class CancelGuard {
 public:
  CancelGuard(asio::cancellation_slot slot, Signal& signal) : slot_(slot) {
    if (!slot_.is_connected()) return;
    slot_.assign([this, &signal](asio::cancellation_type) {
      cancelled_ = true;
      signal.notifyAll();
    });
  }
  ~CancelGuard() {
    if (slot_.is_connected()) slot_.clear();
  }
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

  bool cancelled() const { return cancelled_; }

 private:
  asio::cancellation_slot slot_;
  bool cancelled_ = false;
};

// A mutual-exclusion lock for coroutines: taken without waiting, or awaited until the holder lets
// go. Not fair: of several waiters, whichever the loop resumes first wins.
class CoLock {
 public:
  explicit CoLock(const asio::any_io_executor& ex) : wake_(ex) {}

  bool tryLock() {
    if (held_) return false;
    held_ = true;
    return true;
  }
  asio::awaitable<void> lock() {
    while (held_) co_await wake_.wait();
    held_ = true;
  }
  void unlock() {
    held_ = false;
    wake_.notifyAll();
  }

 private:
  bool held_ = false;
  Signal wake_;
};

// Releases a held CoLock at the end of a scope.
struct CoLockGuard {
  CoLock& lock;
  ~CoLockGuard() { lock.unlock(); }
};

}  // namespace vestral::net
