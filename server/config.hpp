// vestral-server's configuration: a JSON object read once at start.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "wire/server_handshake.hpp"

namespace vestral::server {

inline constexpr std::string_view kDefaultH2Path = "/api/v1/sync";

struct ServerConfig {
  std::string listen = "0.0.0.0:443";  // host:port
  std::string cert;                    // PEM certificate chain file
  std::string key;                     // PEM private key file
  std::vector<wire::UuidBytes> users;
  std::string h2Path{kDefaultH2Path};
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

// The 36-character text form, dashes anywhere, either letter case.
Result<wire::UuidBytes> parseUuid(std::string_view text);

}  // namespace vestral::server
