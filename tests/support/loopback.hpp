// Two ends of a real loopback TCP connection, for tests of connection layers.
#pragma once

#include <memory>
#include <utility>

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "net/tcp_conn.hpp"

namespace vestral::testing {

using TcpPair = std::pair<std::shared_ptr<net::TcpConn>, std::shared_ptr<net::TcpConn>>;

// first: the dialling side, second: the accepted side.
inline asio::awaitable<TcpPair> tcpPair() {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  asio::ip::tcp::socket client(ex);
  co_await client.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  auto server = co_await acceptor.async_accept(asio::use_awaitable);
  co_return TcpPair{std::make_shared<net::TcpConn>(std::move(client)),
                    std::make_shared<net::TcpConn>(std::move(server))};
}

}  // namespace vestral::testing
