// TCP listening sockets, for the client's SOCKS5 listener and the server's workers.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include "core/error.hpp"

namespace vestral::net {

struct ListenOptions {
  // Several sockets on one port, each with its own accept queue (one per server worker).
  bool reusePort = false;
};

// The endpoint of "host:port": an IP literal as it is, a name resolved (its first address), an
// empty host all IPv4 addresses. Errors: the address's own fault, or the resolver's reason.
Result<asio::ip::tcp::endpoint> listenEndpoint(std::string_view address);

// Opens, binds and listens. The error is the system's reason ("address already in use"),
// without the address.
Status listenOn(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& endpoint,
                ListenOptions options = {});

// Both of the above on a fresh acceptor.
Result<std::shared_ptr<asio::ip::tcp::acceptor>> listenTcp(asio::any_io_executor ex,
                                                           std::string_view address,
                                                           ListenOptions options = {});

// The waits of an accept loop after failed accepts, so that a lasting failure (no descriptors
// left) neither spins nor floods the log: 100 ms at first, doubling up to 1 s, back to the start
// after an accept succeeds.
class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{100};
  static constexpr std::chrono::milliseconds kMost{1000};

  std::chrono::milliseconds next() {
    const auto wait = next_;
    next_ = std::min(next_ * 2, kMost);
    return wait;
  }
  void reset() { next_ = kFirst; }

 private:
  std::chrono::milliseconds next_ = kFirst;
};

}  // namespace vestral::net
