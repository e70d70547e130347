// A small HTTP/2 server on loopback (cleartext, prior knowledge) for testing the stream transport,
// with switches for the ways a server can misbehave.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "carrier/h2_transport.hpp"

namespace vestral::testing {

struct H2ServerOptions {
  enum class Body { kEcho, kDiscard, kSource };
  int status = 200;                        // answer to every request
  Body body = Body::kEcho;                 // what a 200 response carries
  std::size_t sourceBytes = 0;             // kSource: bytes sent, then end of stream
  std::uint32_t maxConcurrentStreams = 0;  // 0: not advertised
  bool answerPings = true;
  bool resetStreams = false;  // RST_STREAM instead of an answer
  std::chrono::milliseconds answerDelay{0};
  std::uint32_t streamWindow = 4 << 20;
};

struct SeenRequest {
  std::vector<carrier::Header> headers;  // pseudo-headers first, in wire order
  int connection = 0;                  // index of the accepted connection
  bool dataBeforeAnswer = false;       // request body bytes arrived before the response headers
};

class H2TestServer : public std::enable_shared_from_this<H2TestServer> {
 public:
  H2TestServer(asio::any_io_executor ex, H2ServerOptions options);
  ~H2TestServer();

  // Listens on 127.0.0.1 and starts accepting.
  static std::shared_ptr<H2TestServer> start(asio::any_io_executor ex,
                                             H2ServerOptions options = {});
  unsigned short port() const { return port_; }
  void stop();
  // Graceful shutdown notice on every connection: streams so far go on, no new ones are taken.
  void goAway();

  // A dial function for the transport: ignores its arguments (recording them) and connects here.
  carrier::DialTLSFunc dialer();

  H2ServerOptions options;
  std::vector<SeenRequest> requests;
  int connections = 0;
  int connectionsEnded = 0;
  int pingsReceived = 0;
  int resetsReceived = 0;
  std::vector<std::string> dialedAddresses;
  std::vector<carrier::TlsSettings> dialedTls;
  std::uint64_t bytesReceived = 0;

 private:
  class Session;
  asio::awaitable<void> acceptLoop();

  asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::vector<std::weak_ptr<Session>> sessions_;
};

}  // namespace vestral::testing
