// TCP connections and listeners on the loop.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include <asio/ip/tcp.hpp>

#include "net/conn.hpp"
#include "net/deadline_timer.hpp"

namespace vestral::net {

class TcpConn;

// A connected socket taken off its loop for another loop to adopt; closed if none does.
class DetachedSocket {
 public:
  DetachedSocket() = default;
  DetachedSocket(asio::ip::tcp protocol, int fd) : protocol_(protocol), fd_(fd) {}
  DetachedSocket(DetachedSocket&& other) noexcept
      : protocol_(other.protocol_), fd_(std::exchange(other.fd_, -1)) {}
  DetachedSocket& operator=(DetachedSocket&& other) noexcept;
  DetachedSocket(const DetachedSocket&) = delete;
  DetachedSocket& operator=(const DetachedSocket&) = delete;
  ~DetachedSocket();

  // A connection on `ex` that owns the socket from now on.
  Result<std::shared_ptr<TcpConn>> adopt(const asio::any_io_executor& ex);

 private:
  asio::ip::tcp protocol_ = asio::ip::tcp::v4();
  int fd_ = -1;
};

class TcpConn final : public Conn {
 public:
  explicit TcpConn(asio::ip::tcp::socket socket);
  ~TcpConn() override;

  asio::any_io_executor executor() const override { return executor_; }
  asio::awaitable<IoResult> read(std::span<std::uint8_t> buf) override;
  asio::awaitable<std::optional<Error>> waitReadable() override;
  asio::awaitable<IoResult> write(std::span<const std::uint8_t> buf) override;
  std::optional<Error> close() override;
  Addr localAddr() const override { return local_; }
  Addr remoteAddr() const override { return remote_; }
  void setReadDeadline(Deadline at) override { readDeadline_.set(at); }
  void setWriteDeadline(Deadline at) override { writeDeadline_.set(at); }
  bool supportsCloseWrite() const override { return true; }
  asio::awaitable<std::optional<Error>> closeWrite() override;

  asio::ip::tcp::socket& socket() { return socket_; }
  // Takes the socket off this loop, on its thread and with nothing under way on it; this
  // connection counts as closed afterwards.
  Result<DetachedSocket> detach();
  bool isClosed() const { return closed_; }

 private:
  Error ioError(std::string_view op, const asio::error_code& ec, bool deadlineFired) const;

  asio::any_io_executor executor_;
  asio::ip::tcp::socket socket_;
  DeadlineTimer readDeadline_;
  DeadlineTimer writeDeadline_;
  Addr local_;
  Addr remote_;
  bool closed_ = false;
  bool drained_ = false;  // the last read took everything the socket had
};

struct DialOptions {
  Deadline deadline = kNoDeadline;   // over name resolution and connect
  bool noDelay = true;
  int sendBuffer = 0;                // bytes; 0 keeps the system's
  int receiveBuffer = 0;
};

// Resolves `host` and connects to its addresses in turn.
// Errors read "dial tcp host:port: <reason>"; a passed deadline gives a timeout error.
asio::awaitable<Result<std::shared_ptr<TcpConn>>> dialTcp(std::string_view host, unsigned short port,
                                                          DialOptions options = {});
// Same, taking "host:port".
asio::awaitable<Result<std::shared_ptr<TcpConn>>> dialTcp(std::string_view address,
                                                          DialOptions options = {});

// The message the system gives for an error code, in the lower case used in error texts.
std::string systemMessage(const asio::error_code& ec);

}  // namespace vestral::net
