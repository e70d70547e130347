// A TLS client connection over any byte-stream connection, driving the sans-I/O engine.
#pragma once

#include <memory>

#include <asio/steady_timer.hpp>

#include "net/conn.hpp"
#include "net/gather_writer.hpp"
#include "net/tcp_conn.hpp"
#include "tls/client_engine.hpp"

namespace vestral::tls {

// A handshaken TLS connection over TCP taken off its loop, for another loop to adopt.
struct DetachedTls {
  net::DetachedSocket socket;
  std::unique_ptr<ClientEngine> engine;
};

class TlsConn final : public net::Conn, public net::GatherWriter {
 public:
  TlsConn(net::ConnPtr inner, std::unique_ptr<ClientEngine> engine);
  ~TlsConn() override;

  // Runs the handshake; the inner connection's deadlines bound it.
  asio::awaitable<Status> handshake();
  const std::string& negotiatedProtocol() const { return engine_->alpn(); }
  const ClientEngine& engine() const { return *engine_; }
  const net::ConnPtr& inner() const { return inner_; }
  // Takes the connection off its loop: on that loop's thread, over a TCP connection, with
  // nothing under way on it. This object counts as closed afterwards.
  Result<DetachedTls> detach();
  // The detached connection, now on `ex`.
  static Result<std::shared_ptr<TlsConn>> adopt(const asio::any_io_executor& ex, DetachedTls d);

  asio::any_io_executor executor() const override { return inner_->executor(); }
  // Returns what the records already received hold, as much as fits, reading from the network
  // only when none is complete.
  asio::awaitable<net::IoResult> read(std::span<std::uint8_t> buf) override;
  asio::awaitable<net::IoResult> write(std::span<const std::uint8_t> buf) override;
  std::size_t readyBytes() const override { return closed_ ? 0 : engine_->plaintextSize(); }
  // Seals the pieces into records as if they were one buffer, without joining them first.
  asio::awaitable<net::IoResult> writev(std::span<const ByteView> pieces) override;
  // Sends close_notify when it can go out at once, then closes the inner connection.
  std::optional<Error> close() override;
  net::Addr localAddr() const override { return inner_->localAddr(); }
  net::Addr remoteAddr() const override { return inner_->remoteAddr(); }
  void setReadDeadline(net::Deadline at) override { inner_->setReadDeadline(at); }
  void setWriteDeadline(net::Deadline at) override { inner_->setWriteDeadline(at); }
  // Sends close_notify and keeps reading: TLS 1.3 lets the server go on sending, and a TLS 1.2
  // server answers with its own close_notify.
  bool supportsCloseWrite() const override { return true; }
  asio::awaitable<std::optional<Error>> closeWrite() override;

 private:
  // Writes everything the engine has queued. The reader passes `fromReader` and then never
  // waits: if a write is under way, that writer sends the reader's bytes too.
  asio::awaitable<std::optional<Error>> flush(bool fromReader);
  Error closedError(std::string_view op) const;

  net::ConnPtr inner_;
  std::unique_ptr<ClientEngine> engine_;
  ScratchBytes writeBuf_;
  asio::steady_timer writeIdle_;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace vestral::tls
