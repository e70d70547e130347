// The HTTPS client against a real TLS server on loopback whose certificate comes from a private CA.
#include "platform/https/https_client.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <cstring>

#include <gtest/gtest.h>

#include "support/https_server.hpp"

namespace vestral::https {
namespace {

using testing::HttpReply;
using testing::HttpsServer;
using testing::TestPki;
using namespace std::chrono_literals;

// Points the TLS client at the test CA through SSL_CERT_FILE for each test and removes it
// afterwards, so other code sees the system roots.
class HttpsClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("SSL_CERT_FILE", TestPki::get().caFile.c_str(), 1); }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }
};

// Gives fixed replies by path. The third field is a delay before answering (3000 ms for /slow),
// and the fourth is a redirect target: relative for /hop, plain http for /to-http. Unknown paths
// get 500.
HttpsServer::Handler routes() {
  return [](const std::string& path) -> HttpReply {
    if (path == "/ok") return {200, "hello"};
    if (path == "/missing") return {404, "nope"};
    if (path == "/big") return {200, std::string(10000, 'x')};
    if (path == "/slow") return {200, "late", 3000ms};
    if (path == "/hop") return {302, "", 0ms, "/ok"};
    if (path == "/to-http") return {302, "", 0ms, "http://127.0.0.1:1/ok"};
    return {500, ""};
  };
}

// A 404 still comes back as a reply with its status and body rather than as an error, and /hop is
// followed through to /ok.
TEST_F(HttpsClientTest, StatusBodyAndRedirects) {
  HttpsServer server(routes());
  struct Case {
    std::string path;
    long status;
    std::string body;
  } cases[] = {{"/ok", 200, "hello"}, {"/missing", 404, "nope"}, {"/hop", 200, "hello"}};
  for (const auto& c : cases) {
    auto r = get({.url = server.url(c.path), .timeout = 5s});
    ASSERT_TRUE(r) << c.path << ": " << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->body, c.body) << c.path;
  }
}

TEST_F(HttpsClientTest, RefusesWhatItMustNotFetch) {
  HttpsServer server(routes());
  // A redirect away from https, a plain http address, an oversized body.
  EXPECT_FALSE(get({.url = server.url("/to-http"), .timeout = 5s}));
  EXPECT_FALSE(get({.url = "http://" + server.hostPort() + "/ok", .timeout = 5s}));
  // The 10000-byte body exceeds a 100-byte limit. A limit equal to the body size is accepted, so
  // the limit is inclusive.
  auto big = get({.url = server.url("/big"), .timeout = 5s, .maxBodyBytes = 100});
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("larger than 100 bytes"), std::string::npos);
  EXPECT_TRUE(get({.url = server.url("/big"), .timeout = 5s, .maxBodyBytes = 10000}));
}

TEST_F(HttpsClientTest, OverallTimeLimit) {
  HttpsServer server(routes());
  const auto start = std::chrono::steady_clock::now();
  // A 300 ms limit meets a reply delayed 3000 ms; the 2500 ms bound shows the client gave up
  // before the server answered.
  auto r = get({.url = server.url("/slow"), .timeout = 300ms});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isTimeout()) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

// A transfer still waiting for its answer ends soon after its cancel flag is set, long before its
// time limit.
TEST_F(HttpsClientTest, CancelEndsATransferUnderWay) {
  HttpsServer server(routes());
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancel = true;
  });
  const auto start = std::chrono::steady_clock::now();
  // The 20 s limit cannot be what ends this transfer; the flag set at 300 ms does, well inside
  // 2500 ms.
  auto r = get({.url = server.url("/slow"), .timeout = 20s, .cancel = &cancel});
  canceller.join();
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST_F(HttpsClientTest, VerifiesTheCertificate) {
  HttpsServer server(routes());
  ::unsetenv("SSL_CERT_FILE");  // the system roots do not know the test CA
  EXPECT_FALSE(get({.url = server.url("/ok"), .timeout = 5s}));
  // The certificate names 127.0.0.1 and localhost; any other name fails.
  ::setenv("SSL_CERT_FILE", TestPki::get().caFile.c_str(), 1);
  EXPECT_TRUE(
      get({.url = "https://localhost:" + std::to_string(server.port()) + "/ok", .timeout = 5s}));
}

// Binds a listening IPv4 socket to loopback at port 0 and reads back the port the system chose. It
// returns -1 on failure and leaves port unchanged.
int listenLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Reads until n bytes have arrived, looping over short reads; end-of-file or an error returns
// false.
bool readExactly(int fd, unsigned char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// A one-connection SOCKS5 proxy (no authentication, CONNECT by name only) that records the
// destination name it was given and relays to 127.0.0.1 at the requested port.
class NameOnlySocks5 {
 public:
  // port_ and fd_ are declared before thread_, so the socket is listening and port_ is set before
  // serveOne starts. port_ is first zero-initialized, then written by listenLoopback.
  NameOnlySocks5() : fd_(listenLoopback(port_)), thread_([this] { serveOne(); }) {}
  ~NameOnlySocks5() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string requestedName() {
    std::lock_guard lock(mu_);
    return name_;
  }

 private:
  void serveOne() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    // 262 bytes fit the largest request: a 5-byte header, a name of up to 255 bytes and a 2-byte
    // port.
    unsigned char b[262];
    // Greeting, then CONNECT with a domain name (ATYP 3); an address would be refused.
    if (readExactly(c, b, 2) && readExactly(c, b + 2, b[1]) && ::write(c, "\x05\x00", 2) == 2 &&
        readExactly(c, b, 5) && b[3] == 3 && readExactly(c, b + 5, b[4] + 2u)) {
      {
        std::lock_guard lock(mu_);
        // b[4] is the name length, and the name starts right after the 5-byte header.
        name_.assign(reinterpret_cast<char*>(b + 5), b[4]);
      }
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // The port bytes are already in network order, so they are copied straight into sin_port.
      std::memcpy(&to.sin_port, b + 5 + b[4], 2);
      const int up = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(up, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
          ::write(c, "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10) == 10) {
        relay(c, up);
      }
      ::close(up);
    }
    ::close(c);
  }
  // Copies whichever side is readable to the other. It stops on 5 s of silence from poll, on a
  // read that ends or fails, or on a short write.
  static void relay(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[16384];
    while (::poll(fds, 2, 5000) > 0) {
      for (int k = 0; k < 2; ++k) {
        if (fds[k].revents == 0) continue;
        const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
        if (n <= 0 || ::write(fds[1 - k].fd, buf, static_cast<std::size_t>(n)) != n) return;
      }
    }
  }

  // mu_ guards name_, which is written on the proxy thread and read by the test.
  std::mutex mu_;
  std::string name_;
  int port_ = 0;
  int fd_;
  std::thread thread_;
};

TEST_F(HttpsClientTest, Socks5ProxyResolvesTheName) {
  HttpsServer server(routes());
  NameOnlySocks5 proxy;
  auto r = get({.url = "https://localhost:" + std::to_string(server.port()) + "/ok",
                .timeout = 5s,
                .socks5Proxy = proxy.address()});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  // The proxy received the host name itself, not an address, so the proxy did the resolving.
  EXPECT_EQ(proxy.requestedName(), "localhost");
}

TEST_F(HttpsClientTest, Socks5ProxyIsTakenWhateverTheEnvironmentSays) {
  HttpsServer server(routes());
  NameOnlySocks5 proxy;
  // Each of these would otherwise send the request elsewhere or straight to the server.
  const char* vars[][2] = {{"no_proxy", "*"},
                           {"NO_PROXY", "localhost,127.0.0.1"},
                           {"https_proxy", "http://127.0.0.1:1"},
                           {"HTTPS_PROXY", "http://127.0.0.1:1"},
                           {"ALL_PROXY", "socks5://127.0.0.1:1"}};
  for (const auto& v : vars) ::setenv(v[0], v[1], 1);
  auto r = get({.url = "https://localhost:" + std::to_string(server.port()) + "/ok",
                .timeout = 5s,
                .socks5Proxy = proxy.address()});
  // The variables are cleared before the assertions, so even a failing ASSERT that returns early
  // leaves none of them set.
  for (const auto& v : vars) ::unsetenv(v[0]);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "hello");
  // The given proxy was used despite every variable, and it still received the name.
  EXPECT_EQ(proxy.requestedName(), "localhost");
}

}  // namespace
}  // namespace vestral::https
