#include "net/tcp_conn.hpp"

#include <array>
#include <chrono>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include "net/loop.hpp"
#include "support/coro.hpp"
#include "support/loopback.hpp"

namespace vestral::net {
namespace {

using namespace std::chrono_literals;
using testing::tcpPair;

TEST(TcpConn, ReadOnSilentPeerEndsAtDeadline) {
  runBlocking([]() -> asio::awaitable<void> {
    auto [a, b] = co_await tcpPair();
    a->setReadDeadline(deadlineAfter(50ms));
    std::array<std::uint8_t, 16> buf{};
    const auto start = Clock::now();
    auto r = co_await a->read(buf);
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(r.err->isTimeout()) << r.err->message();
    EXPECT_GE(Clock::now() - start, 45ms);
    // The passed deadline keeps failing reads until it is moved.
    r = co_await a->read(buf);
    EXPECT_TRUE(r.err && r.err->isTimeout());
    a->setReadDeadline(kNoDeadline);
    co_await b->write(std::array<std::uint8_t, 3>{1, 2, 3});
    r = co_await a->read(buf);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.n, 3u);
  }());
}

TEST(TcpConn, MovingDeadlineWhilePendingTakesEffect) {
  runBlocking([]() -> asio::awaitable<void> {
    auto [a, b] = co_await tcpPair();
    a->setReadDeadline(deadlineAfter(10s));
    auto ex = co_await asio::this_coro::executor;
    // While the read waits, pull the deadline in to "now".
    asio::co_spawn(ex, [a = a]() -> asio::awaitable<void> {
      co_await sleepFor(30ms);
      a->setReadDeadline(deadlineAfter(20ms));
    }, asio::detached);
    std::array<std::uint8_t, 16> buf{};
    const auto start = Clock::now();
    auto r = co_await a->read(buf);
    EXPECT_TRUE(r.err && r.err->isTimeout());
    EXPECT_LT(Clock::now() - start, 5s);
  }());
}

// Each read pushes the deadline on, as a relay does: an earlier deadline that has been moved
// later cuts nothing, and the last one still ends a read that gets nothing.
TEST(TcpConn, DeadlineMovedOnAfterEachReadHoldsToItsLatestTime) {
  runBlocking([]() -> asio::awaitable<void> {
    auto [a, b] = co_await tcpPair();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [b = b]() -> asio::awaitable<void> {
      for (int i = 0; i < 3; ++i) {
        co_await sleepFor(60ms);
        co_await b->write(std::array<std::uint8_t, 1>{static_cast<std::uint8_t>(i)});
      }
    }, asio::detached);
    std::array<std::uint8_t, 16> buf{};
    for (int i = 0; i < 3; ++i) {
      // 100 ms from each read: the bytes at 60, 120 and 180 ms all come before their deadline,
      // though the later ones come after the first deadline.
      a->setReadDeadline(deadlineAfter(100ms));
      auto r = co_await a->read(buf);
      CO_ASSERT_TRUE(r.ok());
      EXPECT_EQ(buf[0], i);
    }
    a->setReadDeadline(deadlineAfter(100ms));
    const auto start = Clock::now();
    auto r = co_await a->read(buf);
    EXPECT_TRUE(r.err && r.err->isTimeout());
    EXPECT_GE(Clock::now() - start, 95ms);
    EXPECT_LT(Clock::now() - start, 5s);
  }());
}

TEST(TcpConn, ClearingDeadlineLetsPendingReadComplete) {
  runBlocking([]() -> asio::awaitable<void> {
    auto [a, b] = co_await tcpPair();
    a->setReadDeadline(deadlineAfter(100ms));
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [a = a, b = b]() -> asio::awaitable<void> {
      co_await sleepFor(20ms);
      a->setReadDeadline(kNoDeadline);
      co_await sleepFor(200ms);  // well past the old deadline
      co_await b->write(std::array<std::uint8_t, 1>{7});
    }, asio::detached);
    std::array<std::uint8_t, 16> buf{};
    auto r = co_await a->read(buf);
    CO_ASSERT_TRUE(r.ok());
    EXPECT_EQ(buf[0], 7);
  }());
}

TEST(TcpConn, HalfCloseAndCloseErrors) {
  runBlocking([]() -> asio::awaitable<void> {
    auto [a, b] = co_await tcpPair();
    EXPECT_FALSE(co_await a->closeWrite());
    std::array<std::uint8_t, 16> buf{};
    auto r = co_await b->read(buf);
    EXPECT_TRUE(r.err && r.err->isEndOfStream());
    // The other direction still works.
    auto w = co_await b->write(std::array<std::uint8_t, 2>{1, 2});
    EXPECT_TRUE(w.ok());
    r = co_await a->read(buf);
    EXPECT_EQ(r.n, 2u);
    a->close();
    r = co_await a->read(buf);
    EXPECT_TRUE(r.err && r.err->isClosed());
    EXPECT_NE(r.err->message().find("use of closed network connection"), std::string::npos);
  }());
}

TEST(TcpConn, CloseEndsPendingRead) {
  runBlocking([]() -> asio::awaitable<void> {
    auto [a, b] = co_await tcpPair();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [a = a]() -> asio::awaitable<void> {
      co_await sleepFor(20ms);
      a->close();
    }, asio::detached);
    std::array<std::uint8_t, 16> buf{};
    auto r = co_await a->read(buf);
    EXPECT_TRUE(r.err && r.err->isClosed());
  }());
}

// Waiting holds no buffer, so it must end exactly where a read would not block, and fail as a
// read would.
TEST(TcpConn, WaitReadableEndsWhenAReadWouldNotBlock) {
  runBlocking([]() -> asio::awaitable<void> {
    auto [a, b] = co_await tcpPair();
    a->setReadDeadline(deadlineAfter(50ms));
    auto err = co_await a->waitReadable();
    EXPECT_TRUE(err && err->isTimeout());
    a->setReadDeadline(kNoDeadline);

    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [b = b]() -> asio::awaitable<void> {
      co_await sleepFor(20ms);
      co_await b->write(std::array<std::uint8_t, 2>{1, 2});
    }, asio::detached);
    err = co_await a->waitReadable();
    EXPECT_FALSE(err);
    // Bytes already there: no wait at all, however often asked.
    EXPECT_FALSE(co_await a->waitReadable());
    std::array<std::uint8_t, 16> buf{};
    auto r = co_await a->read(buf);
    EXPECT_EQ(r.n, 2u);

    // The peer's end is readable too: the read then reports it.
    co_await b->closeWrite();
    EXPECT_FALSE(co_await a->waitReadable());
    r = co_await a->read(buf);
    EXPECT_TRUE(r.err && r.err->isEndOfStream());

    // b has nothing to read (a sent nothing): closing it ends its wait.
    asio::co_spawn(ex, [b = b]() -> asio::awaitable<void> {
      co_await sleepFor(20ms);
      b->close();
    }, asio::detached);
    err = co_await b->waitReadable();
    EXPECT_TRUE(err && err->isClosed());
  }());
}

TEST(DialTcp, RefusedAndDeadline) {
  runBlocking([]() -> asio::awaitable<void> {
    // A port nobody listens on: bind and close to learn a free one.
    unsigned short port;
    {
      asio::ip::tcp::acceptor acc(co_await asio::this_coro::executor, {asio::ip::make_address("127.0.0.1"), 0});
      port = acc.local_endpoint().port();
    }
    auto r = co_await dialTcp("127.0.0.1", port);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", port));
    auto late = co_await dialTcp("127.0.0.1:1", DialOptions{.deadline = Clock::now() - 1s});
    CO_ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().isTimeout());
    auto bad = co_await dialTcp("no-port-here");
    EXPECT_FALSE(bad);
  }());
}

}  // namespace
}  // namespace vestral::net
