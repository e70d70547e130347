// Dials the tunnel server: TCP, then our TLS client with a browser-shaped ClientHello.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "tls/hello/client_hello.hpp"
#include "tls/tls_conn.hpp"

namespace vestral::dialer {

// The browser fingerprint to imitate: a key of profileMap.
using Profile = std::string;

// Not an aggregate on purpose: GCC 12 corrupts aggregate temporaries built inside a co_await
// expression (`co_await Dial(a, Config{.ServerName = ...})`), so callers fill a named variable.
struct Config {
  Config() {}
  std::string ServerName;             // SNI and the name the certificate must carry
  dialer::Profile Profile;          // unknown or empty: "chrome"
  std::vector<std::string> ALPN;      // non-empty: replaces the browser's ALPN list
  bool Insecure = false;              // skip chain and name verification
};

// Filled at start-up, read-only afterwards.
extern const std::map<Profile, tls::ProfileId> profileMap;

inline constexpr std::chrono::seconds kDefaultDialTimeout{10};
inline constexpr int kSocketBufferBytes = 4 * 1024 * 1024;

// A browser hello whose ALPN list the caller replaces: the first ALPN extension in place, or a
// new one at the end when the browser sends none.
struct HelloSpec {
  tls::ProfileId base;
  std::vector<std::string> alpn;
};
std::optional<HelloSpec> alpnSpec(const std::vector<std::string>& alpn, tls::ProfileId baseID);

tls::ProfileId resolveProfile(const Profile& profile);

// One deadline over TCP connect and handshake. On failure nothing is left open.
asio::awaitable<Result<std::shared_ptr<tls::TlsConn>>> DialWithTimeout(std::string addr, Config cfg,
                                                                       std::chrono::nanoseconds timeout);
asio::awaitable<Result<std::shared_ptr<tls::TlsConn>>> Dial(std::string addr, Config cfg);

}  // namespace vestral::dialer
