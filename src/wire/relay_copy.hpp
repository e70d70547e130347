// The byte pump of a tunnel relay, shared by the client's and the server's relays.
#pragma once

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

}  // namespace vestral::wire
