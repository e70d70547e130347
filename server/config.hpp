// vestral-server's configuration: a JSON object read once at start.
#pragma once

#include <chrono>
#include <cstdint>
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
};

// Parses the JSON text; errors name the offending key, e.g. `config: "users": ...`.
Result<ServerConfig> parseServerConfig(std::string_view text);
// Reads and parses the file; also checks that the decoy directory exists.
Result<ServerConfig> loadServerConfig(const std::string& path);

}  // namespace vestral::server
