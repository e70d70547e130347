/*
 * Turns "host:port" into a TCP endpoint and opens a listening acceptor on it. listenEndpoint tries
 * an IP literal first and resolves a name only otherwise, through a blocking resolve on a
 * throwaway io_context. listenOn runs open, socket options, bind and listen in that order and
 * stops at the first error, closing the acceptor. listenTcp chains the two on a new acceptor.
 */
#include "net/listen.hpp"

#include <sys/socket.h>

#include <asio/io_context.hpp>

#include "net/address.hpp"
#include "net/tcp_conn.hpp"

namespace vestral::net {

using asio::ip::tcp;

Result<tcp::endpoint> listenEndpoint(std::string_view address) {
  auto hp = splitHostPort(address);
  if (!hp) return unexpected(hp.error());
  auto port = parsePort(hp->port);
  if (!port) return unexpected(port.error());
  // ":1080" listens on every IPv4 address at port 1080.
  if (hp->host.empty()) return tcp::endpoint(tcp::v4(), *port);
  asio::error_code ec;
  const auto ip = asio::ip::make_address(hp->host, ec);
  if (!ec) return tcp::endpoint(ip, *port);
  // Listening happens once at start; a short-lived loop for the blocking resolve is fine.
  asio::io_context ctx;
  tcp::resolver resolver(ctx);
  auto results = resolver.resolve(hp->host, hp->port, ec);
  // A resolve can succeed with no results; that is reported as an unknown host.
  if (ec || results.empty()) return unexpected(Error(ec ? systemMessage(ec) : "no such host"));
  return results.begin()->endpoint();
}

Status listenOn(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, ListenOptions options) {
  using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
  asio::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Both reuse options only take effect when set before bind.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && options.reusePort) acceptor.set_option(ReusePort(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    asio::error_code ignored;
    // The acceptor is closed, not left half set up, and only the first error is reported.
    acceptor.close(ignored);
    return unexpected(Error(systemMessage(ec)));
  }
  return {};
}

Result<std::shared_ptr<tcp::acceptor>> listenTcp(asio::any_io_executor ex, std::string_view address,
                                                 ListenOptions options) {
  auto ep = listenEndpoint(address);
  if (!ep) return unexpected(ep.error());
  auto acceptor = std::make_shared<tcp::acceptor>(std::move(ex));
  if (auto st = listenOn(*acceptor, *ep, options); !st) return unexpected(st.error());
  return acceptor;
}

}  // namespace vestral::net
