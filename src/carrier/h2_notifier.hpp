// A broadcast wake-up for coroutines on one loop: the loop's stand-in for a condition variable.
#pragma once

#include <vector>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>

namespace vestral::carrier {

// Waiters re-check their condition after every wake-up, as with a condition variable; there is
// no lock because everything runs on one loop.
class Notifier {
 public:
  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Suspends until the next notifyAll().
  asio::awaitable<void> wait();
  void notifyAll();

 private:
  std::vector<asio::steady_timer*> waiters_;
};

// Cancellation of one whole operation that may wait several times: once `slot` fires the flag
// stays set and the notifier wakes the operation so that it sees the flag.
class CancelGuard {
 public:
  CancelGuard(asio::cancellation_slot slot, Notifier& notifier);
  ~CancelGuard();
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

  bool cancelled() const { return cancelled_; }

 private:
  asio::cancellation_slot slot_;
  bool cancelled_ = false;
};

}  // namespace vestral::carrier
