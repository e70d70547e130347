// TCP connections and listeners on the loop.
#pragma once

#include <memory>
#include <string_view>

#include <asio/ip/tcp.hpp>

#include "net/conn.hpp"
#include "net/deadline_timer.hpp"

namespace vestral::net {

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
