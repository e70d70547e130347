// TLS over a TCP connection with OpenSSL's libssl, driven through memory BIOs so the TCP
// connection's deadlines and the loop's coroutines apply unchanged.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>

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
  asio::awaitable<net::IoResult> write(std::span<const std::uint8_t> buf) override;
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

  std::shared_ptr<SslContext> ctx_;
  net::ConnPtr tcp_;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;  // network → ssl
  BIO* wbio_ = nullptr;  // ssl → network
  net::CoLock writeLock_;
  // An idle connection waits on the small buffer; one whose reads fill it borrows a large one
  // while that lasts.
  std::array<std::uint8_t, 4096> smallIn_;
  wire::BufferPool::Lease largeIn_;
  std::vector<std::uint8_t> outBuf_;
  bool closed_ = false;
  bool sentClose_ = false;
};

}  // namespace vestral::server
