// One tunnel stream on the server, whatever its carrier: the handshake, the response hash, the
// frame stream and the command (TCP relay or UDP datagrams).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "config.hpp"
#include "core/bytes.hpp"
#include "log/log.hpp"
#include "net/conn.hpp"
#include "wire/server_handshake.hpp"

namespace vestral::server {

// Everything a worker's tunnels share; the replay cache is shared by all workers.
struct TunnelEnv {
  const ServerConfig* cfg = nullptr;
  wire::ReplayCache* replay = nullptr;
  log::Logger* log = nullptr;
  std::chrono::seconds handshakeTimeout{30};
  std::chrono::seconds dialTimeout{10};
  std::chrono::seconds udpIdle{180};
  std::atomic<std::uint64_t>* tunnels = nullptr;  // accepted tunnels, for the stats line
};

struct HandshakeRead {
  std::optional<wire::AcceptedHandshake> accepted;
  Bytes buffered;             // everything read from the carrier
  std::string reason;         // why it failed, for the log
  bool carrierEnded = false;  // the peer went away or stayed silent
};

// Reads until the packet decodes or fails. `buffered` starts with bytes already read.
// `maySearch`, when given, is asked before each search of the bytes for a handshake: false
// refuses them unsearched.
asio::awaitable<HandshakeRead> readHandshake(const TunnelEnv& env, net::Conn& carrier,
                                             Bytes buffered,
                                             std::function<bool()> maySearch = {});

// Decides on the bytes at hand alone whether they are a complete, fresh handshake: the raw
// carrier's client sends its packet in one write, right after the cover response, so anything
// else is an ordinary next request (or garbage) to be answered as such.
HandshakeRead decideHandshake(const TunnelEnv& env, Bytes buffered);

// Answers an accepted handshake and serves the command until the stream ends; closes `carrier`.
asio::awaitable<void> runTunnel(const TunnelEnv& env, net::ConnPtr carrier,
                                wire::AcceptedHandshake hs, Bytes leftover, std::string peer);

// Keeps a refused connection open, reading and discarding, for a random time in the configured
// range, then closes it: an immediate close would mark the server to a prober.
asio::awaitable<void> holdAndClose(const TunnelEnv& env, net::ConnPtr carrier);

// The destination of a handshake as host text: dotted IPv4, IPv6 without brackets, or a name
// fit to resolve (printable ASCII without spaces). No value for anything else.
std::optional<std::string> destinationHost(const wire::HandshakePayload& p);

}  // namespace vestral::server
