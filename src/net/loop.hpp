// Helpers to run coroutines on a loop and to wait for them from other threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vestral::net {

inline constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

namespace detail {

// What a spawned task ended with: its value or its exception. (Not std::future: its shared state
// lives in the prebuilt standard library, where ThreadSanitizer cannot see it synchronise, and
// asio's use_future starts a thread pool to complete it.)
template <typename T>
struct TaskOutcome {
  std::exception_ptr error;
  std::optional<T> value;
  void set(std::exception_ptr e, T v) {
    error = std::move(e);
    if (!error) value.emplace(std::move(v));
  }
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct TaskOutcome<void> {
  std::exception_ptr error;
  void set(std::exception_ptr e) { error = std::move(e); }
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

inline std::exception_ptr abandonedTask() {
  return std::make_exception_ptr(std::runtime_error("net: the loop ended before the task did"));
}

// The shared end of runOn: the caller waits here for the loop's answer.
template <typename T>
struct TaskWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  TaskOutcome<T> outcome;
};

// runOn's completion handler. It reports once: when called, or when destroyed uncalled with the
// loop.
template <typename T>
struct TaskCompletion {
  std::shared_ptr<TaskWait<T>> wait;
  explicit TaskCompletion(std::shared_ptr<TaskWait<T>> w) : wait(std::move(w)) {}
  TaskCompletion(TaskCompletion&&) = default;
  TaskCompletion& operator=(TaskCompletion&&) = delete;
  ~TaskCompletion() {
    if (wait) report([](TaskOutcome<T>& o) { o.error = abandonedTask(); });
  }
  template <typename... Result>
  void operator()(Result... result) {
    report([&](TaskOutcome<T>& o) { o.set(std::move(result)...); });
  }
  template <typename Fill>
  void report(const Fill& fill) {
    const auto w = std::move(wait);
    std::lock_guard lock(w->mu);
    fill(w->outcome);
    w->done = true;
    w->cv.notify_all();
  }
};

}  // namespace detail

// Runs `task` on `ctx` (which another thread runs) and blocks until it has finished; rethrows
// what the task threw, or fails when the loop is destroyed before the task ends.
template <typename T>
T runOn(asio::io_context& ctx, asio::awaitable<T> task) {
  auto wait = std::make_shared<detail::TaskWait<T>>();
  asio::co_spawn(ctx, std::move(task), detail::TaskCompletion<T>(wait));
  std::unique_lock lock(wait->mu);
  wait->cv.wait(lock, [&] { return wait->done; });
  return wait->outcome.take();
}

// Runs `task` to completion on a fresh loop in the calling thread; for tests and one-shot tools.
template <typename T>
T runBlocking(asio::awaitable<T> task) {
  asio::io_context ctx;
  detail::TaskOutcome<T> outcome;
  bool done = false;
  asio::co_spawn(ctx, std::move(task), [&](auto... result) {
    outcome.set(std::move(result)...);
    done = true;
  });
  ctx.run();
  if (!done) outcome.error = detail::abandonedTask();
  return outcome.take();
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
  // A background loop's thread yields the CPU to the process's other threads when they compete
  // for it: its work is ahead of need, theirs is on someone's wait.
  enum class Priority { kNormal, kBackground };

  explicit LoopThread(Priority priority = Priority::kNormal)
      : work_(asio::make_work_guard(ctx_)), thread_([this, priority] {
          if (priority == Priority::kBackground) lowerThisThreadPriority();
          ctx_.run();
        }) {}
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
  // Best effort: a system that refuses leaves the thread as it was.
  static void lowerThisThreadPriority();

  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace vestral::net
