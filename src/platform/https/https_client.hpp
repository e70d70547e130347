// A small blocking HTTPS client: GET with an overall time limit, redirects, an optional SOCKS5
// proxy that resolves names itself, and a cap on the body size. Runs on the calling thread, so
// it must never be called from the event loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vestral::https {

struct Request {
  std::string url;
  // The whole exchange, name resolution and body included; zero sets no limit.
  std::chrono::milliseconds timeout{10000};
  // host:port of a SOCKS5 proxy; the destination name is passed to it unresolved, and the proxy
  // variables of the environment (no_proxy included) have no say.
  std::string socks5Proxy;
  std::size_t maxBodyBytes = 8u << 20;
  bool followRedirects = true;
  // When set, the body of the final answer goes here piece by piece, with that answer's status,
  // instead of into Response::body (maxBodyBytes then does not apply). Returning false ends the
  // transfer with an error.
  std::function<bool(long status, std::string_view piece)> onBody;
  // When set, the transfer ends with an error within about a second of it becoming true.
  const std::atomic<bool>* cancel = nullptr;
};

struct Response {
  long status = 0;
  std::string body;
  // From just before the request until the status line and headers had arrived.
  std::chrono::nanoseconds headerLatency{0};
};

// Only https addresses are fetched, also across redirects. Certificates are verified against the
// system roots, or against the bundle named by SSL_CERT_FILE when that is set. Any status is a
// response; only transport failures are errors.
Result<Response> get(const Request& request);

}  // namespace vestral::https
