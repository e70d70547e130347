// vestral-server: one loop per worker thread, each with its own listening socket on the same
// port (SO_REUSEPORT). Workers share nothing but the configuration, the TLS context and the
// replay cache.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "config.hpp"
#include "core/error.hpp"
#include "decoy.hpp"
#include "log/log.hpp"
#include "wire/server_handshake.hpp"

namespace vestral::server {

class SslContext;
class ConnectionLimits;

// nginx's defaults where a stranger could time them: client_header_timeout (first request),
// keepalive_timeout (HTTP/1.1 and HTTP/2 alike) and send_timeout.
struct ServerTimeouts {
  std::chrono::seconds tlsHandshake{60};
  std::chrono::seconds firstRequest{60};
  std::chrono::seconds keepAlive{75};
  std::chrono::seconds send{60};
  std::chrono::seconds tunnelHandshake{30};
  std::chrono::seconds dial{10};
  std::chrono::seconds udpIdle{180};
};

class Server {
 public:
  // Loads the certificate and binds every worker's socket; nothing runs yet.
  static Result<std::unique_ptr<Server>> create(ServerConfig cfg, log::Logger& log,
                                                ServerTimeouts timeouts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void start();
  // Stops accepting, closes every connection and joins the workers. Any thread; idempotent.
  void stop();

  unsigned short port() const { return port_; }
  std::size_t workers() const { return workers_.size(); }
  std::uint64_t tunnelsOpened() const { return tunnels_.load(); }

 private:
  struct Worker;
  Server(ServerConfig cfg, log::Logger& log, ServerTimeouts timeouts);

  ServerConfig cfg_;
  log::Logger& log_;
  ServerTimeouts timeouts_;
  std::shared_ptr<SslContext> tls_;
  DecoySite decoy_;
  wire::ReplayCache replay_;
  std::unique_ptr<ConnectionLimits> limits_;
  std::atomic<std::uint64_t> tunnels_{0};
  std::vector<std::unique_ptr<Worker>> workers_;
  unsigned short port_ = 0;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace vestral::server
