// A real tunnel on loopback for the engine's tests: vestral-server in process with a certificate
// from a throwaway CA (verified through SSL_CERT_FILE), local destinations (HTTP, TCP echo, UDP
// echo) and blocking SOCKS5 helpers.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "config.hpp"
#include "net/loop.hpp"
#include "server.hpp"
#include "engine/engine.hpp"

#include "support/text_files.hpp"

namespace vestral::engine::testing {

namespace fs = std::filesystem;
using vestral::testing::capture;
using vestral::testing::readFile;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// The identity the suite's main server accepts and the engine's configuration uses; a server
// started with kOtherUser knows only that other identity, so it refuses the engine's handshake.
inline constexpr const char* kUser = "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e";
inline constexpr const char* kOtherUser = "0a0b0c0d-1111-4222-8333-444455556666";
// The exact body the HTTP destination serves; tests compare curl's whole output with it, and its
// length becomes the response's Content-Length (27 bytes here).
inline constexpr const char* kPage = "hello from the destination\n";

// How long the late destination waits after the client's end of sending before it answers.
inline constexpr auto kLateAnswerDelay = std::chrono::seconds(3);

// Destinations on their own loop: an HTTP/1.0 page, a TCP echo, a UDP echo, and a late answer:
// it reads until the client ends its sending, waits kLateAnswerDelay, answers "answer to: "
// and what it read, and closes.
class Destinations {
 public:
  // Each socket binds port 0 on loopback, so the kernel picks a free port that the accessors read
  // back; binding in the initializer list makes the ports known before the serving coroutines
  // start on the loop thread.
  Destinations()
      : http_(loop_.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        echo_(loop_.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        udpEcho_(loop_.context(), udp::endpoint(asio::ip::address_v4::loopback(), 0)),
        late_(loop_.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(loop_.context(), serveHttp(), asio::detached);
    asio::co_spawn(loop_.context(), serveLate(), asio::detached);
    asio::co_spawn(loop_.context(), serveEcho(), asio::detached);
    asio::co_spawn(loop_.context(), serveUdp(), asio::detached);
  }
  // The sockets are closed on the loop thread itself, because asio objects must not be used from
  // two threads at once; the closes make every pending accept or receive fail, which ends each
  // serve loop.
  ~Destinations() {
    net::runOn(loop_.context(), [this]() -> asio::awaitable<void> {
      http_.close();
      echo_.close();
      udpEcho_.close();
      late_.close();
      co_return;
    }());
  }
  unsigned short httpPort() const { return http_.local_endpoint().port(); }
  unsigned short echoPort() const { return echo_.local_endpoint().port(); }
  unsigned short udpPort() const { return udpEcho_.local_endpoint().port(); }
  unsigned short latePort() const { return late_.local_endpoint().port(); }

 private:
  // Each accepted connection gets its own coroutine; the accept loop ends only when accept fails,
  // as it does once the destructor closes the acceptor.
  asio::awaitable<void> serveHttp() {
    for (;;) {
      auto [ec, s] = co_await http_.async_accept(net::kAsTuple);
      if (ec) co_return;
      asio::co_spawn(
          loop_.context(),
          [](tcp::socket s) -> asio::awaitable<void> {
            std::string req;
            char buf[1024];
            // The request is read until the blank line that ends its head; a client that closes or
            // fails earlier gets no answer at all.
            while (req.find("\r\n\r\n") == std::string::npos) {
              auto [e, n] = co_await s.async_read_some(asio::buffer(buf), net::kAsTuple);
              if (e) co_return;
              req.append(buf, n);
            }
            const std::string resp =
                fmt::format("HTTP/1.0 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                            std::strlen(kPage), kPage);
            co_await asio::async_write(s, asio::buffer(resp), net::kAsTuple);
            asio::error_code ignored;
            // Ending the sending side marks the end of the page; the read after it holds the
            // socket until the client sends or closes, so the connection is not dropped under a
            // client that is still reading.
            s.shutdown(tcp::socket::shutdown_send, ignored);
            co_await s.async_read_some(asio::buffer(buf), net::kAsTuple);
          }(std::move(s)),
          asio::detached);
    }
  }
  asio::awaitable<void> serveEcho() {
    for (;;) {
      auto [ec, s] = co_await echo_.async_accept(net::kAsTuple);
      if (ec) co_return;
      // The socket is a parameter: a lambda's captures would not outlive the spawn call.
      asio::co_spawn(
          loop_.context(),
          [](tcp::socket s) -> asio::awaitable<void> {
            // A 64 KiB buffer; each chunk is written back in full before the next read, and the
            // first read or write error, end of stream included, ends the echo.
            std::vector<char> buf(65536);
            for (;;) {
              auto [e, n] = co_await s.async_read_some(asio::buffer(buf), net::kAsTuple);
              if (e) break;
              auto [we, wn] =
                  co_await asio::async_write(s, asio::buffer(buf.data(), n), net::kAsTuple);
              if (we) break;
            }
          }(std::move(s)),
          asio::detached);
    }
  }
  // Only end of stream, the client's end of sending, leads to the answer; any other read error
  // drops the connection without a reply.
  asio::awaitable<void> serveLate() {
    for (;;) {
      auto [ec, s] = co_await late_.async_accept(net::kAsTuple);
      if (ec) co_return;
      asio::co_spawn(
          loop_.context(),
          [](tcp::socket s) -> asio::awaitable<void> {
            std::string got;
            char buf[1024];
            for (;;) {
              auto [e, n] = co_await s.async_read_some(asio::buffer(buf), net::kAsTuple);
              got.append(buf, n);
              if (e == asio::error::eof) break;
              if (e) co_return;
            }
            // For example, a client that sends "question" and shuts down its sending side gets
            // "answer to: question" after kLateAnswerDelay, and the coroutine then ends and closes
            // the socket.
            co_await net::sleepFor(kLateAnswerDelay);
            const std::string answer = "answer to: " + got;
            co_await asio::async_write(s, asio::buffer(answer), net::kAsTuple);
          }(std::move(s)),
          asio::detached);
    }
  }
  // One socket serves every client: each datagram is echoed to the endpoint it came from.
  asio::awaitable<void> serveUdp() {
    std::vector<char> buf(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await udpEcho_.async_receive_from(asio::buffer(buf), from, net::kAsTuple);
      // Abort, or a socket closed by the destructor, ends the loop; any other receive error skips
      // just that datagram.
      if (ec == asio::error::operation_aborted || !udpEcho_.is_open()) co_return;
      if (ec) continue;
      co_await udpEcho_.async_send_to(asio::buffer(buf.data(), n), from, net::kAsTuple);
    }
  }

  // Declared before the sockets, so the loop exists when they are built on its context and is
  // destroyed only after them.
  net::LoopThread loop_;
  tcp::acceptor http_;
  tcp::acceptor echo_;
  udp::socket udpEcho_;
  tcp::acceptor late_;
};

// The CA, the server and the engine's log; one per test suite.
class TunnelEnv {
 public:
  // The directory name carries the process id and a per-process counter, so suites in one process
  // or in parallel processes never share files.
  TunnelEnv() {
    dir_ = fs::temp_directory_path() / fmt::format("vestral-engine-{}-{}", ::getpid(), counter()++);
    fs::create_directories(dir_);
    const std::string d = dir_.string();
    const std::string cmd = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
        "/CN=test-ca "
        "-keyout {0}/ca.key -out {0}/ca.pem >/dev/null 2>&1 && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost "
        "-keyout {0}/key.pem -out {0}/server.csr >/dev/null 2>&1 && "
        "printf 'subjectAltName=DNS:localhost\\n' > {0}/san.ext && "
        "openssl x509 -req -in {0}/server.csr -CA {0}/ca.pem -CAkey {0}/ca.key -CAcreateserial "
        "-days 2 "
        "-extfile {0}/san.ext -out {0}/cert.pem >/dev/null 2>&1",
        d);
    // The commands are chained with &&, so the first failing step stops the rest and leaves ok_
    // false; SetUp checks ok() before any test runs, even though SSL_CERT_FILE is set either way.
    ok_ = std::system(cmd.c_str()) == 0;
    ::setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
    // The server's log goes to a file in the suite's directory; the descriptor is kept only so the
    // destructor can close it.
    serverLogFd_ = ::open((dir_ / "server.log").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    serverLog_.setFd(serverLogFd_);
  }
  ~TunnelEnv() {
    ::close(serverLogFd_);
    fs::remove_all(dir_);
  }
  bool ok() const { return ok_; }
  const fs::path& dir() const { return dir_; }

  // A server for `user` on a fresh port.
  std::unique_ptr<server::Server> startServer(
      const char* user, std::optional<std::chrono::seconds> idleTimeout = std::nullopt) {
    // Port 0 lets the server choose its own port, and the short hold times keep the tests fast;
    // when create fails the caller gets nullptr and no server is started.
    server::ServerConfig cfg;
    cfg.listen = "127.0.0.1:0";
    cfg.cert = (dir_ / "cert.pem").string();
    cfg.key = (dir_ / "key.pem").string();
    cfg.users = {*auth::ParseUUID(user)};
    cfg.workers = 1;
    cfg.allowPrivateDestinations = true;  // the destinations are on loopback
    cfg.holdMin = std::chrono::milliseconds(20);
    cfg.holdMax = std::chrono::milliseconds(40);
    cfg.idleTimeout = idleTimeout;
    auto s = server::Server::create(cfg, serverLog_);
    if (!s) return nullptr;
    (*s)->start();
    return std::move(*s);
  }

  // Sends the engine's log to a fresh file; engineLog() reads it.
  void captureEngineLog(const std::string& name) {
    // Each capture closes the previous file and truncates the new one, so a test's log holds only
    // the lines written since its own capture.
    if (engineLogFd_ >= 0) ::close(engineLogFd_);
    engineLogPath_ = dir_ / (name + ".log");
    engineLogFd_ = ::open(engineLogPath_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    logger.setFd(engineLogFd_);
  }
  std::string engineLog() const { return readFile(engineLogPath_); }

 private:
  // A function-local static, so the counter needs no separate definition in this header.
  static int& counter() {
    static int n = 0;
    return n;
  }
  fs::path dir_;
  bool ok_ = false;
  log::Logger serverLog_{"vestral-server"};
  int serverLogFd_ = -1;
  int engineLogFd_ = -1;
  fs::path engineLogPath_;
};

// Waits until `pred` holds or `limit` passes; generous limits keep a loaded machine green.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  // The predicate is checked every 20 ms and once more after the deadline, so a condition that
  // holds just as time runs out still counts; a 15 s limit allows about 750 checks.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// `openssl s_server` on loopback with the suite's certificate: it completes TLS, choosing `alpn`,
// and then never says a word (its standard input stays open and empty).
class SilentTlsServer {
 public:
  // The free port comes from a listener that is bound and then closed at once. The child's
  // standard input is the read end of a pipe whose write end only this object holds and never
  // writes to, so s_server gets no input and never sends data.
  SilentTlsServer(const fs::path& dir, const char* alpn) {
    asio::io_context io;
    {
      tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      port_ = a.local_endpoint().port();
    }
    int in[2];
    if (::pipe(in) != 0) return;
    stdin_ = in[1];
    const std::string accept = fmt::format("127.0.0.1:{}", port_);
    const std::string cert = (dir / "cert.pem").string();
    const std::string key = (dir / "key.pem").string();
    std::vector<const char*> argv = {"openssl", "s_server", "-accept", accept.c_str(), "-cert",
                                     cert.c_str(), "-key", key.c_str(), "-alpn", alpn, "-quiet",
                                     nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawnp searches PATH for openssl; if spawning fails, pid_ stays -1 and ready() reports
    // false.
    if (posix_spawnp(&pid_, "openssl", &fa, nullptr, const_cast<char* const*>(argv.data()),
                     environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    // A probe that connects and leaves: the server goes back to accepting.
    ready_ = pid_ > 0 && eventually([&] {
               tcp::socket probe(io);
               asio::error_code ec;
               probe.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ec);
               return !ec;
             });
  }
  // SIGTERM, then waitpid to reap the child before the pipe's write end is closed.
  ~SilentTlsServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) ::close(stdin_);
  }
  SilentTlsServer(const SilentTlsServer&) = delete;
  SilentTlsServer& operator=(const SilentTlsServer&) = delete;

  bool ready() const { return ready_; }
  unsigned short port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  unsigned short port_ = 0;
  bool ready_ = false;
};

// Matching resumes one character after each hit, so overlaps count: "aa" occurs 3 times in "aaaa".
// An empty `what` yields text.size() + 1.
inline std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Whether `fd` becomes readable within `limit`.
inline bool readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  // poll counts hang-up and error events too, so a closed peer also counts as readable; a timeout
  // or a failed poll gives false.
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// Everything the peer sends until it closes (or `limit` passes without a byte).
inline std::string readAll(tcp::socket& s,
                           std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  // `limit` bounds each wait for data, not the whole read. Bytes from the read that reports an
  // error are kept, and the first error, end of stream included, ends the loop.
  std::string out;
  char buf[1024];
  for (;;) {
    if (!readable(s.native_handle(), limit)) break;
    asio::error_code ec;
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

// Each int is cast to a char, so values above 255 wrap; for example, bytes({5, 1, 0}) is the
// three-byte SOCKS5 greeting offering only "no authentication".
inline std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

}  // namespace vestral::engine::testing
