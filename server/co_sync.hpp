// Waiting between coroutines of one loop: a lock and a wake-up signal. Both rely on the loop
// being single-threaded, so checking a condition and starting to wait cannot be interleaved.
#pragma once

#include <asio/bind_cancellation_slot.hpp>
#include <asio/steady_timer.hpp>

#include "net/deadline_timer.hpp"
#include "net/loop.hpp"

namespace vestral::server {

// Wakes every coroutine waiting on it. The timer never expires; notify() cancels the waits.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  asio::awaitable<void> wait() { co_await timer_.async_wait(net::kAsTuple); }
  // A wait that a connection deadline can cut short; check dl.fired() afterwards.
  asio::awaitable<void> wait(net::DeadlineTimer& dl) {
    co_await timer_.async_wait(asio::bind_cancellation_slot(dl.slot(), net::kAsTuple));
  }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

class CoLock {
 public:
  explicit CoLock(const asio::any_io_executor& ex) : wake_(ex) {}
  asio::awaitable<void> lock() {
    while (held_) co_await wake_.wait();
    held_ = true;
  }
  void unlock() {
    held_ = false;
    wake_.notify();
  }

 private:
  bool held_ = false;
  Signal wake_;
};

struct CoLockGuard {
  CoLock& lock;
  ~CoLockGuard() { lock.unlock(); }
};

}  // namespace vestral::server
