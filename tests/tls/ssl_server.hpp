// OpenSSL (libssl) servers for the TLS client tests: an echo server on a loopback port, run on
// threads, and a server in memory for tests that cut or change bytes in flight.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "core/bytes.hpp"
#include "test_pki.hpp"

namespace vestral::testing {

struct SslServerOptions {
  CertFiles cert;
  std::string ciphersuites;        // TLS 1.3 suites, OpenSSL names; empty: OpenSSL's default
  std::string cipherList;          // TLS 1.2 suites, OpenSSL names; empty: OpenSSL's default
  std::string groups;              // e.g. "P-256"; empty: OpenSSL's default
  std::vector<std::string> alpn;   // server preference; empty: no ALPN
  int maxVersion = 0;              // e.g. TLS1_2_VERSION
  bool requestKeyUpdate = false;   // after the first echo, update keys and ask the client to
  bool requireClientCert = false;
  bool closeAfterFirstEcho = false;  // send close_notify after echoing once
  bool noExtendedMasterSecret = false;
};

struct SslSession {
  std::string alpn;
  std::string cipher;
  int group = 0;
  bool gotCloseNotify = false;
  std::size_t bytesEchoed = 0;
  std::string error;  // empty when the handshake worked
};

SSL_CTX* makeServerContext(const SslServerOptions& options);

class SslServer {
 public:
  explicit SslServer(SslServerOptions options);
  ~SslServer();
  SslServer(const SslServer&) = delete;
  SslServer& operator=(const SslServer&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  unsigned short port() const { return port_; }
  // Blocks until a connection has ended and returns what the server saw.
  SslSession nextSession();

 private:
  void acceptLoop();
  void serve(int fd);

  SslServerOptions options_;
  SSL_CTX* ctx_ = nullptr;
  int listenFd_ = -1;
  unsigned short port_ = 0;
  bool stopping_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SslSession> done_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A plain TCP listener: records the first bytes each client sends and never answers.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Blocks until a client has sent at least one whole TLS record, and returns those bytes.
  Bytes firstRecord();

 private:
  int listenFd_ = -1;
  unsigned short port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  Bytes first_;
  bool stopping_ = false;
  std::vector<int> fds_;
  std::thread thread_;
};

// A libssl server in memory: bytes are handed over by the test.
class MemoryServer {
 public:
  explicit MemoryServer(const SslServerOptions& options);
  ~MemoryServer();
  // Hands the client's bytes to the server and runs it; returns what the server sends back.
  Bytes exchange(ByteView fromClient);
  bool handshakeDone() const { return SSL_is_init_finished(ssl_) == 1; }
  SSL* ssl() { return ssl_; }
  Bytes drain();

 private:
  SSL_CTX* ctx_;
  SSL* ssl_;
  BIO* in_;
  BIO* out_;
};

}  // namespace vestral::testing

namespace vestral::testing {

// A server program run as a child process on a free loopback port, stopped by its PID.
class ChildServer {
 public:
  // `args` may contain "{port}", replaced by the chosen port.
  ChildServer(std::string program, std::vector<std::string> args);
  ~ChildServer();
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  bool ready() const { return ready_; }

 private:
  int pid_ = -1;
  unsigned short port_ = 0;
  bool ready_ = false;
};

}  // namespace vestral::testing
