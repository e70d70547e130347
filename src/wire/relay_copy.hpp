// The byte pump of a tunnel relay, shared by the client's and the server's relays.
#pragma once

#include <chrono>

#include <asio/awaitable.hpp>

#include "net/conn.hpp"

namespace vestral::wire {

// How long the open direction of a half-ended relay may stay idle, on both ends: an answer that
// follows the client's end of sending (a slow server, a long computation) still gets through.
inline constexpr std::chrono::seconds kTunnelIdle{120};

// Copies both ways until both directions have ended. A direction that ends cleanly (its source
// reports end of stream) half-closes its destination where it can; the other direction then
// keeps flowing until it ends too or moves no byte for `idle` (each read and write gets a
// deadline that far ahead). A direction that fails cuts the other at once: the connection it
// read from or wrote to is broken, so nothing more will get through. Closes neither connection.
//
// Each direction waits for its source to become readable holding no buffer, then reads into a
// pooled small one. While the source delivers more than that at once, the direction keeps a
// pooled 256 KiB buffer and reads on without waiting, until a read would have fitted the small
// one again. A fresh or quiet tunnel holds no buffer; a busy one moves big chunks.
asio::awaitable<void> copyBothWays(net::Conn& a, net::Conn& b, net::Clock::duration idle);

}  // namespace vestral::wire
