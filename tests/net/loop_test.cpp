#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>

#include "net/loop.hpp"

namespace vestral::net {
namespace {

asio::awaitable<int> answer() {
  co_return 42;
}
asio::awaitable<int> failing() {
  throw std::runtime_error("task failed");
  co_return 0;
}

// What a call threw, as text.
template <typename F>
std::string errorOf(F call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "nothing thrown";
}

// Both ways of waiting for a task hand back its value and rethrow what it threw.
TEST(Loop, WaitingForATaskGivesItsValueOrItsException) {
  EXPECT_EQ(runBlocking(answer()), 42);
  EXPECT_EQ(errorOf([] { runBlocking(failing()); }), "task failed");

  LoopThread loop;
  EXPECT_EQ(runOn(loop.context(), answer()), 42);
  EXPECT_EQ(errorOf([&] { runOn(loop.context(), failing()); }), "task failed");
  // The loop goes on after a task that threw.
  EXPECT_EQ(runOn(loop.context(), answer()), 42);
}

// A caller waiting on a loop that is torn down under its task is released with an error instead
// of waiting for ever.
TEST(Loop, RunOnFailsWhenTheLoopEndsBeforeTheTask) {
  auto loop = std::make_unique<LoopThread>();
  std::atomic<bool> started{false};
  std::string error;
  std::thread caller([&] {
    error = errorOf([&] {
      runOn(loop->context(), [&]() -> asio::awaitable<void> {
        started = true;
        asio::steady_timer never(co_await asio::this_coro::executor,
                                 asio::steady_timer::time_point::max());
        co_await never.async_wait(kAsTuple);
      }());
    });
  });
  while (!started) std::this_thread::yield();
  loop.reset();
  caller.join();
  EXPECT_EQ(error, "net: the loop ended before the task did");
}

}  // namespace
}  // namespace vestral::net
