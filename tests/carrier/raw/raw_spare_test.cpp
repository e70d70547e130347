#include "carrier/raw_spare.hpp"

#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "net/loop.hpp"
#include "support/coro.hpp"
#include "support/loopback.hpp"
#include "support/recording_conn.hpp"

namespace vestral::carrier {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using net::runBlocking;
using net::sleepFor;
using vestral::testing::RecordingConn;
using vestral::testing::tcpPair;

// Hands out loopback connections after `delay` (or fails), keeping each one to look at. A dial
// still under way when a test ends keeps the dialer alive.
struct FakeDialer : std::enable_shared_from_this<FakeDialer> {
  std::chrono::milliseconds delay{0};
  bool fail = false;
  std::vector<std::shared_ptr<RecordingConn>> made;
  std::vector<net::ConnPtr> peers;
  int dials = 0;

  RawSpare::DialFunc func() {
    return [self = shared_from_this()](net::Deadline) -> asio::awaitable<Result<net::ConnPtr>> {
      auto& d = *self;
      ++d.dials;
      co_await sleepFor(d.delay);
      if (d.fail) co_return unexpected(Error("dial failed"));
      auto [a, b] = co_await tcpPair();
      d.peers.push_back(b);
      d.made.push_back(std::make_shared<RecordingConn>(a));
      co_return net::ConnPtr(d.made.back());
    };
  }
};

TEST(RawSpare, DialsAheadHandsOverAndExpires) {
  runBlocking([]() -> asio::awaitable<void> {
    auto dialer = std::make_shared<FakeDialer>();
    auto& d = *dialer;
    d.delay = 50ms;
    RawSpare spare(co_await asio::this_coro::executor, d.func(), 300ms);
    // Nothing warm yet: no wait, and nothing dialed.
    EXPECT_EQ(co_await spare.take(net::deadlineAfter(1s)), nullptr);
    EXPECT_EQ(d.dials, 0);
    spare.refill();
    spare.refill();  // one on its way is enough
    // The next caller waits for that dial and gets its connection.
    auto first = co_await spare.take(net::deadlineAfter(1s));
    CO_ASSERT_TRUE(first != nullptr);
    EXPECT_EQ(first, d.made.at(0));
    EXPECT_EQ(d.dials, 1);
    EXPECT_FALSE(spare.warm());
    spare.refill();
    co_await sleepFor(150ms);
    EXPECT_TRUE(spare.warm());
    // Unused, it is closed after its idle time, and nothing new is dialed.
    co_await sleepFor(400ms);
    EXPECT_FALSE(spare.warm());
    CO_ASSERT_TRUE(d.made.size() == 2u);
    EXPECT_EQ(d.made[1]->closes, 1);
    EXPECT_EQ(d.dials, 2);
    EXPECT_EQ(d.made[0]->closes, 0);  // a taken connection is the taker's
    // A caller's deadline bounds its wait for a slow dial.
    d.delay = 600ms;
    spare.refill();
    const auto start = net::Clock::now();
    EXPECT_EQ(co_await spare.take(net::deadlineAfter(100ms)), nullptr);
    EXPECT_LT(net::Clock::now() - start, 500ms);
    spare.close();
  }());
}

TEST(RawSpare, FailedDialQuietsItAndCloseEndsIt) {
  runBlocking([]() -> asio::awaitable<void> {
    auto dialer = std::make_shared<FakeDialer>();
    auto& d = *dialer;
    d.fail = true;
    RawSpare spare(co_await asio::this_coro::executor, d.func(), 300ms);
    spare.refill();
    EXPECT_EQ(co_await spare.take(net::deadlineAfter(1s)), nullptr);
    // After a failure no spare is dialed for the idle time.
    spare.refill();
    co_await sleepFor(20ms);
    EXPECT_EQ(d.dials, 1);
    co_await sleepFor(350ms);
    d.fail = false;
    spare.refill();
    co_await sleepFor(50ms);
    EXPECT_EQ(d.dials, 2);
    EXPECT_TRUE(spare.warm());
    // Closing closes the warm one; later calls get nothing and dial nothing.
    spare.close();
    CO_ASSERT_TRUE(d.made.size() == 1u);
    EXPECT_EQ(d.made[0]->closes, 1);
    spare.refill();
    EXPECT_EQ(co_await spare.take(net::deadlineAfter(1s)), nullptr);
    EXPECT_EQ(d.dials, 2);
  }());
}

TEST(RawSpare, KeepsTwoWarmOldestFirstEachWithItsOwnIdleTime) {
  runBlocking([]() -> asio::awaitable<void> {
    auto dialer = std::make_shared<FakeDialer>();
    auto& d = *dialer;
    d.delay = 50ms;
    RawSpare spare(co_await asio::this_coro::executor, d.func(), 400ms, 2);
    spare.refill();
    spare.refill();  // two on their way are enough
    EXPECT_EQ(d.dials, 2);
    // Two callers at once each wait for a dial of their own.
    auto [first, second] = co_await (spare.take(net::deadlineAfter(1s)) &&
                                     spare.take(net::deadlineAfter(1s)));
    CO_ASSERT_TRUE(first != nullptr && second != nullptr);
    EXPECT_NE(first, second);
    // A third finds nothing warm and nothing on its way: no wait.
    const auto start = net::Clock::now();
    EXPECT_EQ(co_await spare.take(net::deadlineAfter(1s)), nullptr);
    EXPECT_LT(net::Clock::now() - start, 40ms);
    spare.refill();
    co_await sleepFor(150ms);
    spare.refill();  // both warm: nothing more dialed
    EXPECT_EQ(d.dials, 4);
    CO_ASSERT_TRUE(d.made.size() == 4u);
    // The oldest goes first; the other keeps its own idle time and is closed when it runs out.
    auto third = co_await spare.take(net::deadlineAfter(1s));
    EXPECT_TRUE(third == d.made[2] || third == d.made[3]);
    co_await sleepFor(450ms);
    EXPECT_FALSE(spare.warm());
    const std::size_t taken = third == d.made[2] ? 2 : 3;
    EXPECT_EQ(d.made[5 - taken]->closes, 1);
    EXPECT_EQ(d.made[taken]->closes, 0);
    spare.close();
  }());
}

}  // namespace
}  // namespace vestral::carrier
