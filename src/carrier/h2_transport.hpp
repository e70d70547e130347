// HTTP/2 client transport: nghttp2 sessions driven by the loop over connections a dial function
// returns, pooled per authority.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>

#include "core/error.hpp"
#include "carrier/bpipe.hpp"
#include "carrier/browser_http.hpp"
#include "net/conn.hpp"

namespace vestral::net {
class DeadlineTimer;
}

namespace vestral::carrier {

// What the transport asks of a new connection's TLS; a dial function may ignore it.
struct TlsSettings {
  std::string serverName;
  std::vector<std::string> nextProtos;  // {"h2"}
};

// Called with network "tcp", the authority as "host:port" (port 443 when the authority has
// none) and the TLS settings. The transport speaks HTTP/2 at once on whatever comes back.
using DialTLSFunc = std::function<asio::awaitable<Result<net::ConnPtr>>(
    std::string network, std::string address, TlsSettings tls)>;

struct TransportOptions {
  // A PING goes out after this long without receiving anything on a connection ...
  std::chrono::steady_clock::duration readIdleTimeout = std::chrono::seconds(90);
  // ... and the connection is closed, failing its streams, when the answer takes longer.
  std::chrono::steady_clock::duration pingTimeout = std::chrono::seconds(30);
  std::uint32_t maxFrameSize = 1 << 20;       // largest frame we accept
  std::uint32_t streamWindow = 4 << 20;       // receive window per stream
  std::uint32_t connectionWindow = 1u << 30;  // receive window per connection
  // The browser whose HTTP/2 opening the connections copy (SETTINGS, windows, first stream id,
  // priority, pseudo-header order); null: the values above and nghttp2's defaults. Beyond the
  // browser's windows, throughput comes from the WINDOW_UPDATEs sent as the reader consumes.
  const BrowserHttp* browser = nullptr;
  // A stream closed by its reader after our side has ended is reset only when the server has not
  // ended its side within this time.
  std::chrono::steady_clock::duration endGrace = std::chrono::seconds(3);
};

struct Request {
  std::string method;
  std::string scheme;     // only "https"
  std::string authority;  // host or host:port
  std::string path;
  std::vector<Header> headers;  // sent in this order, after the pseudo-headers
  // The request body, streamed while the stream lives; null sends none. Its bytes go out only
  // once the response headers have arrived.
  std::shared_ptr<bpipeReader> body;
  // Bounds the whole exchange up to the response headers (a connection, the server's
  // SETTINGS, the answer); when it passes, the stream is reset and the round trip fails with a
  // timeout. The dial of a new connection goes on for other streams. None: no bound.
  net::Deadline deadline = net::kNoDeadline;
};

// A response body streamed from the connection. Reading consumes flow-control window.
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  // At least one byte, end of stream when the server ended the stream, or the stream's error.
  // Firing `slot` ends a wait early with an error of no particular kind.
  virtual asio::awaitable<net::IoResult> read(std::span<std::uint8_t> p,
                                              asio::cancellation_slot slot = {}) = 0;
  // Bytes a read would return at once.
  virtual std::size_t readyBytes() const { return 0; }
  // Resets the stream unless the server has already ended it; repeated calls do nothing.
  virtual std::optional<Error> close() = 0;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;
  std::shared_ptr<ResponseBody> body;
};

class ClientConn;

// Lives on one loop: every call is made from that loop, except construction and destruction
// while it has no connections. Connections are dialed on demand, kept per authority, and closed
// only when they fail, by closeIdleConnections, or once idle after the transport is gone.
class Transport : public std::enable_shared_from_this<Transport> {
 public:
  Transport(DialTLSFunc dialTLS, TransportOptions options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends the request headers on a pooled connection with room for another stream under the
  // server's limit, or else on a new connection (one dial per authority at a time), and waits
  // for the final response headers. A new connection's first request goes out together with
  // the preface and our SETTINGS, before the server's SETTINGS arrive; further streams wait for
  // them, so that its limit is known.
  asio::awaitable<Result<Response>> roundTrip(Request req);

  // Closes connections that carry no stream; busy ones stay and remain in use.
  void closeIdleConnections();

  // Open connections, for tests and diagnostics.
  std::size_t connectionCount() const;

  const TransportOptions& options() const { return options_; }

 private:
  friend class ClientConn;
  struct PendingDial;

  asio::awaitable<Result<std::shared_ptr<ClientConn>>> getConn(const std::string& authority,
                                                                net::DeadlineTimer& deadline);
  asio::awaitable<void> dialTask(std::string authority, std::shared_ptr<PendingDial> pending);
  asio::awaitable<Result<std::shared_ptr<ClientConn>>> dialConn(const std::string& authority);
  void forget(ClientConn* conn);

  DialTLSFunc dialTLS_;
  TransportOptions options_;
  std::map<std::string, std::vector<std::shared_ptr<ClientConn>>> pool_;
  std::map<std::string, std::shared_ptr<PendingDial>> dials_;
};

std::shared_ptr<Transport> NewTransport(DialTLSFunc dialTLS, TransportOptions options = {});

}  // namespace vestral::carrier
