#include "net/deadline_timer.hpp"

namespace vestral::net {

// The asio timer is armed lazily: an operation that ends before its deadline leaves it running,
// and the next operation reuses it when it fires early enough. Deadlines usually move later with
// each operation, so a busy connection re-arms about once per deadline period instead of twice
// per operation (each arm and cancel is a trip through the loop and often a timerfd update).
struct DeadlineTimer::State {
  explicit State(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  asio::cancellation_signal signal;
  Deadline at = kNoDeadline;
  Deadline armedAt = kNoDeadline;  // when the running timer fires; kNoDeadline: not running
  bool pending = false;
  bool fired = false;
  unsigned generation = 0;
};

DeadlineTimer::DeadlineTimer(asio::any_io_executor ex) : state_(std::make_shared<State>(std::move(ex))) {}

DeadlineTimer::~DeadlineTimer() {
  ++state_->generation;
  state_->timer.cancel();
}

Deadline DeadlineTimer::get() const { return state_->at; }

bool DeadlineTimer::passed() const { return state_->at != kNoDeadline && Clock::now() >= state_->at; }

void DeadlineTimer::set(Deadline at) {
  State& s = *state_;
  s.at = at;
  if (at == kNoDeadline) {
    // Nothing left to time: a running timer would only keep the loop busy.
    if (s.armedAt != kNoDeadline) {
      ++s.generation;
      s.armedAt = kNoDeadline;
      s.timer.cancel();
    }
    return;
  }
  if (!s.pending) return;
  if (passed()) {
    s.fired = true;
    s.signal.emit(asio::cancellation_type::terminal);
  } else {
    arm(state_);
  }
}

bool DeadlineTimer::begin() {
  State& s = *state_;
  s.fired = false;
  if (passed()) return false;
  s.pending = true;
  if (s.at != kNoDeadline) arm(state_);
  return true;
}

void DeadlineTimer::end() { state_->pending = false; }

asio::cancellation_slot DeadlineTimer::slot() { return state_->signal.slot(); }

bool DeadlineTimer::fired() const { return state_->fired; }

void DeadlineTimer::arm(const std::shared_ptr<State>& state) {
  State& s = *state;
  if (s.armedAt != kNoDeadline && s.armedAt <= s.at) return;  // fires in time and re-checks then
  ++s.generation;
  s.armedAt = s.at;
  s.timer.expires_at(s.at);  // cancels a timer that would fire too late
  s.timer.async_wait([weak = std::weak_ptr<State>(state), gen = s.generation](asio::error_code ec) {
    auto s = weak.lock();
    if (!s || gen != s->generation) return;
    s->armedAt = kNoDeadline;
    if (ec || !s->pending || s->at == kNoDeadline) return;
    if (Clock::now() < s->at) {
      // The deadline moved later while the timer ran.
      arm(s);
      return;
    }
    s->fired = true;
    s->signal.emit(asio::cancellation_type::terminal);
  });
}

}  // namespace vestral::net
