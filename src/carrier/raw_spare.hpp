// One warm raw-carrier connection kept beside those in use, as a browser opens a second
// connection to a site at once: TCP and TLS are done, nothing else has been sent. The cover GET
// goes out only when a tunnel takes the connection, so its bytes are those of any other raw
// carrier; only the moment of its handshake moves off the tunnel's set-up.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "net/conn.hpp"

namespace vestral::carrier {

// Chromium closes a connection it opened ahead and never used after 10 s.
inline constexpr std::chrono::seconds kSpareIdle{10};

// Lives on one loop. Refilled only when a tunnel has been set up, so a client that opens no
// tunnels holds no spare after `idle`; after a failed dial, none is dialed for `idle` either.
class RawSpare {
 public:
  // Dials one connection (TCP and TLS) before the deadline.
  using DialFunc = std::function<asio::awaitable<Result<net::ConnPtr>>(net::Deadline)>;

  RawSpare(asio::any_io_executor ex, DialFunc dial, std::chrono::milliseconds idle = kSpareIdle);
  ~RawSpare();
  RawSpare(const RawSpare&) = delete;
  RawSpare& operator=(const RawSpare&) = delete;

  // The warm connection, or null when there is none. When one is being dialed and nobody else
  // waits for it, waits for it until `deadline`.
  asio::awaitable<net::ConnPtr> take(net::Deadline deadline);
  // Dials the next spare unless one is warm or on its way. Called once a tunnel is set up, so
  // that its handshake does not compete with that tunnel's set-up.
  void refill();
  // Closes the spare and dials no more; a dial under way closes its connection when it ends.
  void close();
  // Closes the spare, and the connection of a dial under way when it ends (the server's
  // address changed), but goes on refilling.
  void drop();

  bool warm() const;

 private:
  struct State;
  static asio::awaitable<void> fill(std::shared_ptr<State> st);


  std::shared_ptr<State> state_;
};

}  // namespace vestral::carrier
