// The byte pump of a tunnel relay, shared by the client's and the server's relays.
#pragma once

#include <chrono>
#include <optional>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "net/conn.hpp"

namespace vestral::wire {

// Copies `src` into `dst` until `src` ends (no error) or a read or write fails (that error).
// It waits on a small buffer of its own and borrows a pooled 256 KiB buffer only while the source
// delivers more than that at once, giving it back as soon as a read would have fitted the small
// one: an idle tunnel holds no large buffer, a busy one moves big chunks.
asio::awaitable<std::optional<Error>> copyStream(net::Conn& src, net::Conn& dst);

// Copies both ways until both directions have ended. When one direction ends, its destination is
// half-closed where it can be and gets a read deadline `linger` ahead: the opposite direction
// reads from it, so it ends at the latest that much later. Closes neither connection.
asio::awaitable<void> copyBothWays(net::Conn& a, net::Conn& b, net::Clock::duration linger);

}  // namespace vestral::wire
