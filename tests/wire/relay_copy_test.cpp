// The relay pump between two loopback TCP connections: app <-> [a | pump | b] <-> far.
#include "wire/relay_copy.hpp"

#include <array>
#include <string>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "core/bytes.hpp"
#include "net/loop.hpp"
#include "support/coro.hpp"
#include "support/loopback.hpp"

namespace vestral::wire {
namespace {

using namespace std::chrono_literals;
using net::runBlocking;
using net::sleepFor;
using vestral::testing::tcpPair;

// Everything `c` delivers until it ends or fails.
asio::awaitable<std::string> readToEnd(net::Conn& c) {
  std::string out;
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    auto r = co_await c.read(buf);
    out.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (!r.ok()) co_return out;
  }
}

struct Relay {
  testing::TcpPair app;  // first: the application, second: the pump's end a
  testing::TcpPair far;  // first: the pump's end b, second: the far side
  std::shared_ptr<bool> done = std::make_shared<bool>(false);
  net::Clock::time_point doneAt;

  static asio::awaitable<std::shared_ptr<Relay>> start(net::Clock::duration idle) {
    auto r = std::make_shared<Relay>();
    r->app = co_await tcpPair();
    r->far = co_await tcpPair();
    asio::co_spawn(co_await asio::this_coro::executor, run(r, idle), asio::detached);
    co_return r;
  }
  // The relay is a parameter: a lambda's captures would not outlive the spawn call.
  static asio::awaitable<void> run(std::shared_ptr<Relay> r, net::Clock::duration idle) {
    co_await copyBothWays(*r->app.second, *r->far.first, idle);
    r->doneAt = net::Clock::now();
    *r->done = true;
  }
  asio::awaitable<void> waitDone() {
    for (int i = 0; i < 1000 && !*done; ++i) co_await sleepFor(10ms);
  }
};

// The application ends its sending; the far side answers later, then ends: the answer arrives
// and the relay ends with it.
TEST(CopyBothWays, AnswerAfterTheEndOfSendingGetsThrough) {
  runBlocking([]() -> asio::awaitable<void> {
    auto relay = co_await Relay::start(10s);
    co_await relay->app.first->write(asBytes(std::string_view("question")));
    co_await relay->app.first->closeWrite();
    EXPECT_EQ(co_await readToEnd(*relay->far.second), "question");  // then the end
    co_await sleepFor(300ms);
    EXPECT_FALSE(*relay->done);
    co_await relay->far.second->write(asBytes(std::string_view("answer")));
    relay->far.second->close();
    EXPECT_EQ(co_await readToEnd(*relay->app.first), "answer");
    co_await relay->waitDone();
    EXPECT_TRUE(*relay->done);
  }());
}

// After one direction has ended, the other ends once it has been idle that long; traffic keeps
// it going meanwhile.
TEST(CopyBothWays, HalfEndedRelayEndsWhenIdle) {
  runBlocking([]() -> asio::awaitable<void> {
    constexpr auto kIdle = 300ms;
    auto relay = co_await Relay::start(kIdle);
    co_await relay->far.second->closeWrite();
    for (int i = 0; i < 4; ++i) {
      co_await sleepFor(kIdle / 2);
      co_await relay->app.first->write(asBytes(std::string_view("tick")));
    }
    const auto lastByte = net::Clock::now();
    EXPECT_FALSE(*relay->done);
    co_await relay->waitDone();
    EXPECT_TRUE(*relay->done);
    EXPECT_GE(relay->doneAt - lastByte, kIdle - 50ms);
    relay->far.first->close();  // as the relay's owner does
    EXPECT_EQ(co_await readToEnd(*relay->far.second), "ticktickticktick");
  }());
}

// A direction that fails (the application resets its connection) ends the other at once, though
// that one is waiting for the far side with no deadline.
TEST(CopyBothWays, FailureCutsTheOtherDirection) {
  runBlocking([]() -> asio::awaitable<void> {
    auto relay = co_await Relay::start(1h);
    co_await relay->app.first->write(asBytes(std::string_view("x")));
    std::array<std::uint8_t, 1> one{};
    co_await relay->far.second->read(one);
    // A reset, not an end: the socket closes without the connection's orderly shutdown.
    asio::error_code ignored;
    relay->app.first->socket().set_option(asio::socket_base::linger(true, 0), ignored);
    relay->app.first->socket().close(ignored);
    co_await relay->waitDone();
    EXPECT_TRUE(*relay->done);
  }());
}

}  // namespace
}  // namespace vestral::wire
