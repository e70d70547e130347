// The raw carrier: one TLS connection turned into a tunnel stream by an ordinary-looking GET.
#pragma once

#include <memory>
#include <string>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "carrier/browser_http.hpp"
#include "carrier/raw_http.hpp"
#include "net/conn.hpp"
#include "net/gather_writer.hpp"

namespace vestral::carrier {

// Sends the GET (a cover path when `path` is empty) and reads the 200 response. The result is
// `tlsConn` itself, or a rawConn over it when tunnel bytes arrived with the response. On failure
// `tlsConn` is closed. Without `deadline` the deadlines are the caller's, set on `tlsConn`; with
// one, it bounds the exchange (a server that never answers fails it with a timeout error) and
// is cleared from `tlsConn` again on success. With `browser` the GET is that browser's own
// navigation request instead of the default one.
asio::awaitable<Result<net::ConnPtr>> DialRawStream(net::ConnPtr tlsConn, std::string host,
                                                    std::string path,
                                                    net::Deadline deadline = net::kNoDeadline,
                                                    const BrowserHttp* browser = nullptr);

// Returns the tunnel bytes that came with the HTTP response first, then passes through.
class rawConn final : public net::Conn, public net::GatherWriter {
 public:
  rawConn(net::ConnPtr conn, Bytes prefix) : conn_(std::move(conn)), prefix_(std::move(prefix)) {}

  asio::any_io_executor executor() const override { return conn_->executor(); }
  asio::awaitable<net::IoResult> read(std::span<std::uint8_t> buf) override;
  std::size_t readyBytes() const override { return prefixRemaining() + conn_->readyBytes(); }
  asio::awaitable<net::IoResult> write(std::span<const std::uint8_t> buf) override {
    return conn_->write(buf);
  }
  // Hands the pieces to the TLS connection as they are when it takes them so, else joins them.
  asio::awaitable<net::IoResult> writev(std::span<const ByteView> pieces) override;
  std::optional<Error> close() override { return conn_->close(); }
  net::Addr localAddr() const override { return conn_->localAddr(); }
  net::Addr remoteAddr() const override { return conn_->remoteAddr(); }
  void setReadDeadline(net::Deadline at) override { conn_->setReadDeadline(at); }
  void setWriteDeadline(net::Deadline at) override { conn_->setWriteDeadline(at); }
  void setDeadline(net::Deadline at) override { conn_->setDeadline(at); }
  bool supportsCloseWrite() const override { return conn_->supportsCloseWrite(); }
  asio::awaitable<std::optional<Error>> closeWrite() override { return conn_->closeWrite(); }

  std::size_t prefixRemaining() const { return prefix_.size() - offset_; }

 private:
  net::ConnPtr conn_;
  Bytes prefix_;
  std::size_t offset_ = 0;
};

}  // namespace vestral::carrier
