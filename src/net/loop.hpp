// Helpers to run coroutines on a loop and to wait for them from other threads.
#pragma once

#include <chrono>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

namespace vestral::net {

inline constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Runs `task` on `ctx` (which another thread runs) and blocks until it has finished.
template <typename T>
T runOn(asio::io_context& ctx, asio::awaitable<T> task) {
  return asio::co_spawn(ctx, std::move(task), asio::use_future).get();
}

// Runs `task` to completion on a fresh loop in the calling thread; for tests and one-shot tools.
template <typename T>
T runBlocking(asio::awaitable<T> task) {
  asio::io_context ctx;
  auto future = asio::co_spawn(ctx, std::move(task), asio::use_future);
  ctx.run();
  return future.get();
}

// Suspends the calling coroutine for `d`; returns false when cancelled.
inline asio::awaitable<bool> sleepFor(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(kAsTuple);
  co_return !ec;
}

// A loop running on a thread of its own until stopped or destroyed.
class LoopThread {
 public:
  LoopThread() : work_(asio::make_work_guard(ctx_)), thread_([this] { ctx_.run(); }) {}
  ~LoopThread() { stop(); }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  asio::io_context& context() { return ctx_; }
  void stop() {
    work_.reset();
    ctx_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace vestral::net
