#include "carrier/raw_spare.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>

#include "net/co_sync.hpp"
#include "net/deadline_timer.hpp"

namespace vestral::carrier {
namespace {

constexpr std::chrono::seconds kSpareDialTimeout{10};

}  // namespace

struct RawSpare::State {
  State(const asio::any_io_executor& ex, DialFunc d, std::chrono::milliseconds i)
      : executor(ex), dial(std::move(d)), idle(i), ready(ex), expiry(ex) {}
  asio::any_io_executor executor;
  DialFunc dial;
  std::chrono::milliseconds idle;
  net::ConnPtr conn;  // warm and unused
  bool dialing = false;
  bool waiting = false;  // a take() waits for the dial under way
  bool closed = false;
  unsigned generation = 0;  // a dial begun before drop() does not count
  net::Deadline quietUntil{};  // after a failed dial: no new spare before then
  net::Signal ready;          // a dial ended, with or without a connection
  asio::steady_timer expiry;  // the unused spare's idle time
};

RawSpare::RawSpare(asio::any_io_executor ex, DialFunc dial, std::chrono::milliseconds idle)
    : state_(std::make_shared<State>(ex, std::move(dial), idle)) {}

RawSpare::~RawSpare() {
  close();
}

bool RawSpare::warm() const {
  return state_->conn != nullptr;
}

void RawSpare::close() {
  auto& st = *state_;
  st.closed = true;
  st.expiry.cancel();
  if (st.conn) std::exchange(st.conn, nullptr)->close();
  st.ready.notifyAll();
}

void RawSpare::drop() {
  auto& st = *state_;
  ++st.generation;
  st.expiry.cancel();
  if (st.conn) std::exchange(st.conn, nullptr)->close();
}

void RawSpare::refill() {
  const auto& st = state_;
  if (st->closed || st->conn || st->dialing || net::Clock::now() < st->quietUntil) return;
  st->dialing = true;
  asio::co_spawn(st->executor, fill(st), asio::detached);
}

asio::awaitable<void> RawSpare::fill(std::shared_ptr<State> st) {
  const unsigned generation = st->generation;
  auto dialed = co_await st->dial(net::deadlineAfter(kSpareDialTimeout));
  st->dialing = false;
  const bool wanted = !st->closed && generation == st->generation;
  if (dialed && !wanted) (*dialed)->close();
  if (dialed && wanted) st->conn = *dialed;
  st->ready.notifyAll();
  if (!dialed) st->quietUntil = net::deadlineAfter(st->idle);
  if (!st->conn) co_return;
  const net::ConnPtr mine = st->conn;
  st->expiry.expires_after(st->idle);
  co_await st->expiry.async_wait(net::kAsTuple);
  if (st->conn == mine) {
    st->conn = nullptr;
    mine->close();
  }
}

asio::awaitable<net::ConnPtr> RawSpare::take(net::Deadline deadline) {
  const std::shared_ptr<State> st = state_;
  if (st->closed) co_return nullptr;
  if (!st->conn && st->dialing && !st->waiting) {
    net::DeadlineTimer dl(st->executor);
    dl.set(deadline);
    if (dl.begin()) {
      st->waiting = true;
      while (!st->conn && st->dialing && !st->closed && !dl.fired()) co_await st->ready.wait(dl);
      st->waiting = false;
      dl.end();
    }
  }
  net::ConnPtr c = std::exchange(st->conn, nullptr);
  if (c) st->expiry.cancel();
  co_return c;
}

}  // namespace vestral::carrier
