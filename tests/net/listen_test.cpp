/*
 * Tests whether listenTcp shares a port and what errors it reports, and how CoLock hands over
 * between coroutines waiting on one io_context.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "net/co_sync.hpp"
#include "net/listen.hpp"

namespace vestral::net {
namespace {

TEST(Listen, SharesAPortOnlyWhenAsked) {
  asio::io_context ctx;
  // Port 0 lets the system pick a free port, which is read back from local_endpoint to build the
  // shared address.
  auto first = listenTcp(ctx.get_executor(), "127.0.0.1:0", {.reusePort = true});
  ASSERT_TRUE(first) << first.error().message();
  const std::string again = "127.0.0.1:" + std::to_string((*first)->local_endpoint().port());
  auto second = listenTcp(ctx.get_executor(), again, {.reusePort = true});
  EXPECT_TRUE(second) << second.error().message();
  // Without reusePort, binding fails while the two sharing sockets hold the port.
  auto plain = listenTcp(ctx.get_executor(), again);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "address already in use");

  auto bad = listenTcp(ctx.get_executor(), "localhost");
  ASSERT_FALSE(bad);
  // The error names the address before the reason.
  EXPECT_EQ(bad.error().message(), "address localhost: missing port in address");
}

// Waiters hand the lock on one at a time, and none of them is lost.
TEST(CoLock, WaitersTakeTurns) {
  asio::io_context ctx;
  CoLock lock(ctx.get_executor());
  std::vector<int> order;
  // Taking the lock here first makes every coroutine wait in lock().
  ASSERT_TRUE(lock.tryLock());
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        ctx,
        [&, i]() -> asio::awaitable<void> {
          co_await lock.lock();
          CoLockGuard guard{lock};
          order.push_back(i);
          EXPECT_FALSE(lock.tryLock());
          co_await sleepFor(std::chrono::milliseconds(1));
          order.push_back(i);
        },
        asio::detached);
  }
  ctx.run_for(std::chrono::milliseconds(20));
  // Nothing ran during the 20 ms while the lock was held from outside.
  EXPECT_TRUE(order.empty());
  lock.unlock();
  ctx.restart();
  ctx.run();
  ASSERT_EQ(order.size(), 6u);
  // Each coroutine records its index before and after sleeping under the guard. Equal pairs show
  // no other waiter got in while one held the lock.
  for (std::size_t k = 0; k < order.size(); k += 2) EXPECT_EQ(order[k], order[k + 1]);
  // The lock is free again once the last guard ends.
  EXPECT_TRUE(lock.tryLock());
}

}  // namespace
}  // namespace vestral::net
