// TLS over a TCP connection with OpenSSL's libssl, driven through a BIO of our own over two
// buffers, so the TCP connection's deadlines and the loop's coroutines apply unchanged: libssl
// reads records straight from the buffer a TCP read filled and appends what it sends to the
// buffer the next TCP write takes, with no copy in between.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "net/co_sync.hpp"
#include "net/conn.hpp"
#include "wire/buffer_pool.hpp"

namespace vestral::server {

class SslContext {
 public:
  // TLS 1.2 and 1.3, the certificate chain and key from PEM files, ALPN "h2" then "http/1.1".
  static Result<std::shared_ptr<SslContext>> server(const std::string& certFile,
                                                    const std::string& keyFile);
  // For tests and tools: no verification, the given ALPN list.
  static Result<std::shared_ptr<SslContext>> client(std::vector<std::string> alpn);

  ~SslContext();
  SSL_CTX* get() const { return ctx_; }
  const std::vector<unsigned char>& alpnWire() const { return alpnWire_; }

 private:
  explicit SslContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
  std::vector<unsigned char> alpnWire_;
};

// The OpenSSL error queue as text, cleared.
std::string sslErrorText();

class SslConn final : public net::Conn {
 public:
  SslConn(std::shared_ptr<SslContext> ctx, net::ConnPtr tcp, bool isServer,
          const std::string& serverName = {});
  ~SslConn() override;

  // Runs the TLS handshake; the caller bounds it with deadlines on this connection.
  asio::awaitable<Status> handshake();
  // The protocol chosen by ALPN, empty when none.
  std::string alpn() const;
  std::string version() const;

  asio::any_io_executor executor() const override { return tcp_->executor(); }
  asio::awaitable<net::IoResult> read(std::span<std::uint8_t> buf) override;
  asio::awaitable<std::optional<Error>> waitReadable() override;
  asio::awaitable<net::IoResult> write(std::span<const std::uint8_t> buf) override;
  // The rest of the record libssl has opened.
  std::size_t readyBytes() const override;
  std::optional<Error> close() override;
  net::Addr localAddr() const override { return tcp_->localAddr(); }
  net::Addr remoteAddr() const override { return tcp_->remoteAddr(); }
  void setReadDeadline(net::Deadline at) override { tcp_->setReadDeadline(at); }
  void setWriteDeadline(net::Deadline at) override { tcp_->setWriteDeadline(at); }
  // Sends close_notify; reading goes on.
  bool supportsCloseWrite() const override { return true; }
  asio::awaitable<std::optional<Error>> closeWrite() override;

 private:
  asio::awaitable<std::optional<Error>> flush();
  asio::awaitable<std::optional<Error>> fill();
  // Gives the input buffer back once libssl has taken every byte of it.
  void releaseDrainedInput();
  static BIO_METHOD* bioMethod();
  static int bioWrite(BIO* bio, const char* data, std::size_t len, std::size_t* written);
  static int bioRead(BIO* bio, char* data, std::size_t len, std::size_t* readBytes);
  static long bioCtrl(BIO* bio, int cmd, long num, void* ptr);

  std::shared_ptr<SslContext> ctx_;
  net::ConnPtr tcp_;
  SSL* ssl_ = nullptr;
  net::CoLock writeLock_;
  // Received bytes libssl has not taken yet: a part of in_, a buffer borrowed only while there
  // are bytes to read. A connection waits for the socket to become readable without one; it
  // borrows a small one for a read, or a large one while its reads fill the small one.
  wire::BufferPool::Lease in_;
  bool wantLarge_ = false;
  ByteView input_;
  // What libssl wrote and the flush under way sends; the two swap.
  Bytes output_;
  Bytes sending_;
  bool closed_ = false;
  bool sentClose_ = false;
};

}  // namespace vestral::server
