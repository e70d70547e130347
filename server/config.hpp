// vestral-server's configuration: a JSON object read once at start.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/uuid.hpp"
#include "core/error.hpp"
#include "wire/carrier_constants.hpp"

namespace vestral::server {

struct ServerConfig {
  std::string listen = "0.0.0.0:443";  // host:port
  std::string cert;                    // PEM certificate chain file
  std::string key;                     // PEM private key file
  std::vector<auth::UUID> users;
  std::string h2Path{wire::kH2Path};
  std::string decoy;  // static site directory; empty: the built-in page
  int workers = 0;    // event loops; 0: one per core
  int logLevel = 1;   // log::Level
  // A connection whose handshake fails is held open for a random time in this range.
  std::chrono::milliseconds holdMin{5000};
  std::chrono::milliseconds holdMax{30000};
  // Tunnels may open connections to the server's own loopback and private networks.
  bool allowPrivateDestinations = false;
  // Connections open at once: all of them (0: sized from the descriptor limit at start) and
  // from one address (0: a quarter of all, at most 256).
  int maxConnections = 0;
  int maxConnectionsPerIP = 0;
  // Failed tunnel handshakes one address may make per minute; beyond it, its new connections
  // are closed at once until the minute is over.
  int maxFailedHandshakesPerMinute = 60;
  // How long an idle keep-alive connection stays open after a request, HTTP/1.1 and HTTP/2
  // alike; unset: nginx's keepalive_timeout, 75 s.
  std::optional<std::chrono::seconds> idleTimeout;
  // How long a write to a peer that does not read may wait before the connection is dropped;
  // unset: nginx's send_timeout, 60 s.
  std::optional<std::chrono::seconds> sendTimeout;
  // Compressed answers whose compressor state is held at once, over all workers (each about a
  // quarter MiB); further ones wait for one to end. 0: as many as fit in 16 MiB.
  int maxGzipEncoders = 0;
};

// Parses the JSON text; errors name the offending key, e.g. `config: "users": ...`.
Result<ServerConfig> parseServerConfig(std::string_view text);
// Reads and parses the file; also checks that the decoy directory exists.
Result<ServerConfig> loadServerConfig(const std::string& path);

}  // namespace vestral::server
