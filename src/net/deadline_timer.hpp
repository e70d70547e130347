// One direction's deadline for a connection whose operations honour asio cancellation slots.
#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>

#include "net/conn.hpp"

namespace vestral::net {

// Usage around one operation:
//   if (!dl.begin()) → timeout;  op(bind_cancellation_slot(dl.slot(), ...));  dl.end();
//   an aborted operation with dl.fired() true is a timeout.
// Moving the deadline while the operation waits takes effect at once.
class DeadlineTimer {
 public:
  explicit DeadlineTimer(asio::any_io_executor ex);
  ~DeadlineTimer();
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  void set(Deadline at);
  Deadline get() const;
  bool passed() const;

  // Starts an operation; false when the deadline has already passed.
  bool begin();
  void end();
  asio::cancellation_slot slot();
  // Whether this operation was cancelled by the deadline.
  bool fired() const;

 private:
  struct State;
  static void arm(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

}  // namespace vestral::net
