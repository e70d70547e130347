// A small HTTPS server on loopback for tests, with certificates from a private CA made by the
// openssl tool. Each connection gets one answer from the handler and is closed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vestral::testing {

// CA and a leaf certificate for 127.0.0.1 and localhost (and any further subjectAltName entries
// given to make), made once per test process by get().
struct TestPki {
  std::string dir;
  std::string caFile;
  std::string certFile;
  std::string keyFile;

  // A function-local static, so the PKI is made on the first call and shared by every later
  // caller.
  static const TestPki& get() {
    static const TestPki pki = make();
    return pki;
  }

  // extraNames: more subjectAltName entries, such as "DNS:ip.example".
  static TestPki make(const std::string& extraNames = "") {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vestral-pki-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so tmpl becomes the new directory's path.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    TestPki p{tmpl, tmpl + "/ca.pem", tmpl + "/leaf.pem", tmpl + "/leaf.key"};
    // The comma is written only when extra names are given, so the list stays well formed.
    std::ofstream(tmpl + "/ext.cnf")
        << "subjectAltName=IP:127.0.0.1,DNS:localhost" << (extraNames.empty() ? "" : ",")
        << extraNames << "\nbasicConstraints=CA:FALSE\n";
    // The directory is quoted for the shell.
    const std::string d = "'" + tmpl + "'";
    // The steps are joined with &&, so the first failing openssl command stops the script and
    // makes the constructor throw; all output is discarded. The CA is self-signed, and the leaf is
    // signed by it with the extensions from ext.cnf.
    const std::string script =
        "cd " + d +
        " && exec >/dev/null 2>&1 && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
        "-out ca.pem -subj /CN=vestral-test-ca -days 30 && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key "
        "-out leaf.csr -subj /CN=localhost && "
        "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem "
        "-days 30 -extfile ext.cnf";
    if (std::system(script.c_str()) != 0)
      throw std::runtime_error("openssl could not make the test PKI");
    return p;
  }
};

struct HttpReply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // before the status line is sent
  std::string location;                // Location header, for redirects
};

class HttpsServer {
 public:
  using Handler = std::function<HttpReply(const std::string& path)>;

  // port 0 picks a free port.
  explicit HttpsServer(Handler handler, const TestPki& pki = TestPki::get(), int port = 0)
      : handler_(std::move(handler)) {
    // SIGPIPE is ignored for the whole process, so writing to a client that has gone makes
    // SSL_write fail instead of ending the test.
    std::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, pki.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, pki.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("server TLS context");
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t len = sizeof addr;
    // getsockname reads back the port the kernel chose when port is 0.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("listen");
    }
    port_ = ntohs(addr.sin_port);
    // The accept thread starts last, once the context and the listening socket are ready.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~HttpsServer() {
    // stopping_ is set before the shutdown, so the accept4 that fails after it ends the loop
    // instead of retrying. Workers are taken out of workers_ only after the accept thread has
    // joined, so no new worker is added while they are joined; the socket and context are freed
    // last.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }

  int port() const { return port_; }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return "https://" + hostPort() + path; }
  int requests() const { return requests_; }

 private:
  void acceptLoop() {
    while (!stopping_) {
      // Each connection gets its own thread, kept in workers_ until the destructor joins it.
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    // A five-second receive timeout keeps a silent client from holding its worker, and so the
    // destructor, forever.
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      std::string req;
      char buf[4096];
      // Reads until the blank line that ends the headers, or until 64 KiB have arrived.
      while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      const auto sp1 = req.find(' ');
      const auto sp2 = sp1 == std::string::npos ? sp1 : req.find(' ', sp1 + 1);
      // The path is the text between the first two spaces, so "GET /a?b HTTP/1.1" gives "/a?b"; a
      // request without a second space gets no answer and is not counted.
      if (sp2 != std::string::npos) {
        ++requests_;
        const HttpReply reply = handler_(req.substr(sp1 + 1, sp2 - sp1 - 1));
        const auto until = std::chrono::steady_clock::now() + reply.delay;
        // The delay is slept in 20 ms steps so that destroying the server cuts it short.
        while (!stopping_ && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) +
                           " X\r\nContent-Length: " + std::to_string(reply.body.size()) +
                           "\r\nConnection: close\r\n";
        if (!reply.location.empty()) head += "Location: " + reply.location + "\r\n";
        const std::string out = head + "\r\n" + reply.body;
        std::size_t off = 0;
        while (off < out.size() && !stopping_) {
          const int n =
              SSL_write(ssl, out.data() + off,
                        static_cast<int>(std::min<std::size_t>(out.size() - off, 1 << 20)));
          if (n <= 0) break;
          off += static_cast<std::size_t>(n);
        }
        SSL_shutdown(ssl);
      }
    }
    SSL_free(ssl);
    // Clears any errors this thread's failed calls left in OpenSSL's error queue.
    ERR_clear_error();
    ::close(c);
  }

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

}  // namespace vestral::testing
