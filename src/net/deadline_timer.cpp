#include "net/deadline_timer.hpp"

namespace vestral::net {

struct DeadlineTimer::State {
  explicit State(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  asio::cancellation_signal signal;
  Deadline at = kNoDeadline;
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
  ++s.generation;
  s.timer.cancel();
  if (!s.pending || at == kNoDeadline) return;
  if (passed()) {
    s.fired = true;
    s.signal.emit(asio::cancellation_type::terminal);
  } else {
    arm();
  }
}

bool DeadlineTimer::begin() {
  State& s = *state_;
  s.fired = false;
  if (passed()) return false;
  s.pending = true;
  if (s.at != kNoDeadline) arm();
  return true;
}

void DeadlineTimer::end() {
  State& s = *state_;
  s.pending = false;
  ++s.generation;
  s.timer.cancel();
}

asio::cancellation_slot DeadlineTimer::slot() { return state_->signal.slot(); }

bool DeadlineTimer::fired() const { return state_->fired; }

void DeadlineTimer::arm() {
  State& s = *state_;
  s.timer.expires_at(s.at);
  s.timer.async_wait([weak = std::weak_ptr<State>(state_), gen = s.generation](asio::error_code ec) {
    auto s = weak.lock();
    if (!s || ec || gen != s->generation || !s->pending) return;
    s->fired = true;
    s->signal.emit(asio::cancellation_type::terminal);
  });
}

}  // namespace vestral::net
