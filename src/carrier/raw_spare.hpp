// Warm raw-carrier connections kept beside those in use, as a browser opens more connections to
// a site at once. What a spare has done (TCP and TLS, and whatever the dial function adds) is
// the caller's; the bytes are those of any other raw carrier, only their moments move off the
// tunnel's set-up.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "net/conn.hpp"

namespace vestral::carrier {

// Chromium closes a connection it opened ahead and never used after 10 s.
inline constexpr std::chrono::seconds kSpareIdle{10};
// Two, so that back-to-back tunnels each find one ready while the next is still being dialed.
inline constexpr std::size_t kSpareDepth = 2;

// Lives on one loop. Up to `depth` spares, each closed after `idle` unused. Refilled only when a
// tunnel has been set up, so a client that opens no tunnels holds no spare after `idle`; after a
// failed dial, none is dialed for `idle` either.
class RawSpare {
 public:
  // Dials one connection (TCP and TLS) before the deadline.
  using DialFunc = std::function<asio::awaitable<Result<net::ConnPtr>>(net::Deadline)>;

  RawSpare(asio::any_io_executor ex, DialFunc dial, std::chrono::milliseconds idle = kSpareIdle,
           std::size_t depth = 1);
  ~RawSpare();
  RawSpare(const RawSpare&) = delete;
  RawSpare& operator=(const RawSpare&) = delete;

  // The oldest warm connection, or null when there is none. When dials are under way that no
  // other caller waits for, waits for one until `deadline`.
  asio::awaitable<net::ConnPtr> take(net::Deadline deadline);
  // Dials spares until `depth` are warm or on their way. Called once a tunnel is set up, so
  // that their handshakes do not compete with that tunnel's set-up.
  void refill();
  // Closes the spares and dials no more; a dial under way closes its connection when it ends.
  void close();
  // Closes the spares, and the connections of dials under way when they end (the server's
  // address changed), but goes on refilling.
  void drop();

  bool warm() const;

 private:
  struct State;
  static asio::awaitable<void> fill(std::shared_ptr<State> st);


  std::shared_ptr<State> state_;
};

}  // namespace vestral::carrier
