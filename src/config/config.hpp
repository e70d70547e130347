// The client configuration: one JSON object, in a file or as a subscription route's "config".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vestral::json {
class Value;
}

namespace vestral::config {

struct TLSConf {
  std::string CertFile;
  std::string KeyFile;
  bool Insecure = false;

  friend bool operator==(const TLSConf&, const TLSConf&) = default;
};

struct Outbound {
  std::string URI;

  friend bool operator==(const Outbound&, const Outbound&) = default;
};

// Members in the order they are written.
struct ClientConfig {
  std::string Server;
  std::string ServerName;
  std::string UUID;
  std::optional<TLSConf> TLS;
  std::string LocalAddr;
  std::string Fingerprint;
  std::string Transport;
  std::string H2Path;
  std::optional<config::Outbound> Outbound;
  std::string Subscription;
  std::int64_t H2PoolSize = 0;
  std::optional<bool> H2Dedicated;  // unset, true or false
  std::int64_t Streams = 0;
  std::string LastRoute;
  std::vector<std::string> SplitTunnel;

  friend bool operator==(const ClientConfig&, const ClientConfig&) = default;
};

inline constexpr std::string_view kDefaultLocalAddr = "127.0.0.1:1080";

// Reads a configuration from JSON text as it is, without any defaults. The error is the JSON
// reader's: what is wrong and at which line and column.
Result<ClientConfig> decodeClientConfig(std::string_view text);
// The same for a value already parsed, e.g. a subscription route's "config" member.
Result<ClientConfig> decodeClientConfig(const json::Value& value);

// Reads the file at `path` and fills the loader's defaults: localAddr, h2PoolSize 4 when 0,
// h2Dedicated true when unset. Errors: "read config <path>: ..." and "parse config: ...".
Result<ClientConfig> LoadClientConfig(const std::string& path);

enum class Layout { kCompact, kIndented };

// The JSON text of a configuration: members in order, empty optional members left out;
// kIndented uses two spaces per level. No newline at the end.
std::string encodeClientConfig(const ClientConfig& cfg, Layout layout);

}  // namespace vestral::config
