/*
 * Keeps up to depth pre-dialed connections in a State shared with the fill coroutines, so it
 * outlives RawSpare. refill spawns one fill per missing spare. Each fill dials, then drops the
 * connection when the spare was closed or dropped meanwhile, backs off through quietUntil on
 * failure, or else queues it with an expiry timer and closes it if still unused when that fires.
 * take pops the oldest, cancelling its timer, and may first wait on `ready` for dials under way.
 */
#include "carrier/raw_spare.hpp"

#include <algorithm>
#include <deque>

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
  State(const asio::any_io_executor& ex, DialFunc d, std::chrono::milliseconds i, std::size_t n)
      : executor(ex), dial(std::move(d)), idle(i), depth(n), ready(ex) {}
  struct Warm {
    net::ConnPtr conn;
    std::shared_ptr<asio::steady_timer> expiry;  // its idle time
  };
  asio::any_io_executor executor;
  DialFunc dial;
  std::chrono::milliseconds idle;
  std::size_t depth;
  std::deque<Warm> warm;  // oldest first, unused
  // Fills whose dial has not returned yet; refill keeps warm.size() plus this under depth.
  std::size_t dialing = 0;
  std::size_t waiting = 0;  // take() calls waiting for dials under way
  bool closed = false;
  unsigned generation = 0;  // a dial begun before drop() does not count
  net::Deadline quietUntil{};  // after a failed dial: no new spare before then
  net::Signal ready;          // a dial ended, with or without a connection

  // Cancelling a timer wakes its fill, which then no longer finds its connection in warm and
  // leaves it alone.
  void closeWarm() {
    for (auto& w : warm) {
      w.expiry->cancel();
      w.conn->close();
    }
    warm.clear();
  }
};

RawSpare::RawSpare(asio::any_io_executor ex, DialFunc dial, std::chrono::milliseconds idle,
                   std::size_t depth)
    : state_(std::make_shared<State>(ex, std::move(dial), idle, std::max<std::size_t>(depth, 1))) {}

RawSpare::~RawSpare() {
  close();
}

bool RawSpare::warm() const {
  return !state_->warm.empty();
}

void RawSpare::close() {
  auto& st = *state_;
  st.closed = true;
  st.closeWarm();
  // Wakes waiting take calls, which then see closed and return null.
  st.ready.notifyAll();
}

void RawSpare::drop() {
  auto& st = *state_;
  // Fills begun before this see a different generation and close what they dial.
  ++st.generation;
  st.closeWarm();
}

void RawSpare::refill() {
  const auto& st = state_;
  // With depth 2, one warm and none dialing, exactly one fill is spawned; nothing is spawned while
  // closed or before quietUntil.
  while (!st->closed && st->warm.size() + st->dialing < st->depth &&
         net::Clock::now() >= st->quietUntil) {
    ++st->dialing;
    asio::co_spawn(st->executor, fill(st), asio::detached);
  }
}

asio::awaitable<void> RawSpare::fill(std::shared_ptr<State> st) {
  const unsigned generation = st->generation;
  auto dialed = co_await st->dial(net::deadlineAfter(kSpareDialTimeout));
  --st->dialing;
  const bool wanted = !st->closed && generation == st->generation;
  if (dialed && !wanted) (*dialed)->close();
  // A failed dial blocks refill for `idle` from now.
  if (!dialed) st->quietUntil = net::deadlineAfter(st->idle);
  if (!dialed || !wanted) {
    st->ready.notifyAll();
    co_return;
  }
  const net::ConnPtr mine = *dialed;
  auto expiry = std::make_shared<asio::steady_timer>(st->executor, st->idle);
  st->warm.push_back({mine, expiry});
  st->ready.notifyAll();
  // Ends after `idle`, or early when take or closeWarm cancels the timer.
  co_await expiry->async_wait(net::kAsTuple);
  // Searched by pointer: take may have removed it, and then the connection is the taker's and must
  // stay open.
  const auto it = std::find_if(st->warm.begin(), st->warm.end(),
                               [&](const State::Warm& w) { return w.conn == mine; });
  if (it != st->warm.end()) {
    st->warm.erase(it);
    mine->close();
  }
}

asio::awaitable<net::ConnPtr> RawSpare::take(net::Deadline deadline) {
  const std::shared_ptr<State> st = state_;
  if (st->closed) co_return nullptr;
  // Only as many callers wait as there are dials under way to serve them.
  if (st->warm.empty() && st->dialing > st->waiting) {
    net::DeadlineTimer dl(st->executor);
    dl.set(deadline);
    if (dl.begin()) {
      ++st->waiting;
      // Looped because `ready` also fires for failed dials, and another caller may take the new
      // spare first.
      while (st->warm.empty() && st->dialing > 0 && !st->closed && !dl.fired())
        co_await st->ready.wait(dl);
      --st->waiting;
      dl.end();
    }
  }
  if (st->warm.empty()) co_return nullptr;
  State::Warm w = std::move(st->warm.front());
  st->warm.pop_front();
  w.expiry->cancel();
  co_return w.conn;
}

}  // namespace vestral::carrier
