/*
 * Runs libssl servers for the client tests in three forms: SslServer echoes over loopback TCP with
 * one thread per connection, SilentServer captures the first TLS record a client sends and never
 * replies, and MemoryServer drives a handshake through memory BIOs that the test fills and drains.
 * makeServerContext turns SslServerOptions into the SSL_CTX used by SslServer and MemoryServer.
 * SslServer's acceptor thread starts a serve thread per connection, and each serve pushes its
 * SslSession into done_ under mu_ and signals cv_, which nextSession waits on. ChildServer spawns
 * an outside server program on a fixed port and polls until that port accepts connections.
 */
#include "ssl_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <stdexcept>

#include <openssl/err.h>

namespace vestral::testing {
namespace {

int listenLoopback(unsigned short& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    throw std::runtime_error("listen");
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// ALPN callback. `arg` is the server's list in wire form, and it is passed to
// SSL_select_next_proto as the first list, so the server's order decides the pick. NOACK makes the
// handshake go on without ALPN when the lists share nothing. `*out` points into that string, so
// the string must outlive every connection.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* arg) {
  const auto* wire = static_cast<const std::string*>(arg);
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, reinterpret_cast<const unsigned char*>(wire->data()),
                            static_cast<unsigned>(wire->size()), in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

// Drains the whole OpenSSL error queue of this thread into one line joined by "; ". This also
// clears the queue, so errors do not carry over into the next connection on the same thread.
std::string errorText() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "ssl error" : text;
}

}  // namespace

// The caller owns the returned context and frees it with SSL_CTX_free. A bad certificate, key or
// TLS 1.2 cipher list throws with the queued OpenSSL errors. An empty option string keeps
// OpenSSL's default.
SSL_CTX* makeServerContext(const SslServerOptions& o) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(ctx, o.cert.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, o.cert.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("server certificate: " + errorText());
  }
  if (!o.ciphersuites.empty()) SSL_CTX_set_ciphersuites(ctx, o.ciphersuites.c_str());
  if (!o.cipherList.empty() && SSL_CTX_set_cipher_list(ctx, o.cipherList.c_str()) != 1) {
    throw std::runtime_error("cipher list " + o.cipherList + ": " + errorText());
  }
  if (o.noExtendedMasterSecret) SSL_CTX_set_options(ctx, SSL_OP_NO_EXTENDED_MASTER_SECRET);
  if (!o.groups.empty()) SSL_CTX_set1_groups_list(ctx, o.groups.c_str());
  if (o.maxVersion) SSL_CTX_set_max_proto_version(ctx, o.maxVersion);
  SSL_CTX_set_num_tickets(ctx, 2);  // clients must skip NewSessionTicket
  if (!o.alpn.empty()) {
    // Kept for the whole run: the callback reads it as long as any context lives.
    static std::mutex mu;
    // A deque never moves existing elements on emplace_back, so pointers already handed to earlier
    // contexts stay valid. The mutex covers servers built on several threads at once.
    static std::deque<std::string> wires;
    std::lock_guard lock(mu);
    auto* wire = &wires.emplace_back();
    // Builds the length-prefixed wire list. For example, {"h2", "http/1.1"} becomes
    // "\x02h2\x08http/1.1".
    for (const auto& p : o.alpn) {
      wire->push_back(static_cast<char>(p.size()));
      *wire += p;
    }
    SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, wire);
  }
  if (o.requireClientCert) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return ctx;
}

// The order matters: the context and the listening socket must exist before the acceptor thread
// starts, because acceptLoop reads listenFd_ and serve reads ctx_.
SslServer::SslServer(SslServerOptions options) : options_(std::move(options)) {
  ::signal(SIGPIPE, SIG_IGN);  // libssl writes to sockets our client may already have closed
  ctx_ = makeServerContext(options_);
  listenFd_ = listenLoopback(port_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// Shuts down every live connection under mu_ so that blocked SSL_read calls return. Shutting down
// the listening socket makes accept fail, which ends acceptLoop. The acceptor is joined before
// threads_ because until then it may still add threads. ctx_ is freed last, after no serve thread
// uses it.
SslServer::~SslServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  for (auto& t : threads_) t.join();
  ::close(listenFd_);
  SSL_CTX_free(ctx_);
}

// stopping_ is checked under the same lock the destructor takes. Once the destructor's sweep of
// fds_ has run, no new connection or thread is added.
void SslServer::acceptLoop() {
  for (;;) {
    int fd = ::accept(listenFd_, nullptr, nullptr);
    std::lock_guard lock(mu_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

// Records one connection in an SslSession. If the handshake fails, only `error` is set. Otherwise
// it echoes each read back until the peer closes, then publishes the session.
void SslServer::serve(int fd) {
  SslSession session;
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    session.error = errorText();
  } else {
    if (const unsigned char* p = nullptr; true) {
      unsigned int n = 0;
      // With no ALPN selected, p stays null and n is 0, so an empty string is assigned instead.
      SSL_get0_alpn_selected(ssl, &p, &n);
      session.alpn.assign(reinterpret_cast<const char*>(p ? p : reinterpret_cast<const unsigned char*>("")), n);
    }
    session.cipher = SSL_get_cipher_name(ssl);
    session.group = SSL_get_negotiated_group(ssl);
    // 64 KiB is more than one TLS record's plaintext, so a single SSL_read never needs to be
    // split.
    std::vector<char> buf(64 * 1024);
    bool first = true;
    for (;;) {
      const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) {
        const int err = SSL_get_error(ssl, n);
        // ZERO_RETURN means the client sent close_notify, and the server answers with its own.
        // SYSCALL covers a TCP close without close_notify, or a shutdown from the destructor, and
        // is not treated as an error.
        if (err == SSL_ERROR_ZERO_RETURN) {
          session.gotCloseNotify = true;
          SSL_shutdown(ssl);
        } else if (err != SSL_ERROR_SYSCALL) {
          session.error = errorText();
        }
        break;
      }
      if (SSL_write(ssl, buf.data(), n) != n) {
        session.error = errorText();
        break;
      }
      session.bytesEchoed += static_cast<std::size_t>(n);
      // These happen only after the first successful echo. After closeAfterFirstEcho the loop
      // keeps reading until the client closes, so gotCloseNotify and bytesEchoed still reflect
      // what the client did.
      if (first && options_.requestKeyUpdate) SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
      if (first && options_.closeAfterFirstEcho) {
        SSL_shutdown(ssl);
      }
      first = false;
    }
  }
  SSL_free(ssl);
  {
    std::lock_guard lock(mu_);
    ::shutdown(fd, SHUT_RDWR);
    done_.push_back(std::move(session));
  }
  cv_.notify_all();
}

// Sessions come back in the order their connections ended, not the order they were accepted. With
// no connection this waits forever.
SslSession SslServer::nextSession() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !done_.empty(); });
  SslSession s = std::move(done_.front());
  done_.pop_front();
  return s;
}

// The single thread reads each client until one whole TLS record has arrived, then accepts the
// next client. Only the first nonempty capture is kept.
SilentServer::SilentServer() {
  listenFd_ = listenLoopback(port_);
  thread_ = std::thread([this] {
    for (;;) {
      int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) return;
      {
        std::lock_guard lock(mu_);
        if (stopping_) {
          ::close(fd);
          return;
        }
        fds_.push_back(fd);
      }
      Bytes got;
      std::uint8_t buf[4096];
      for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
        // A record is 5 header bytes plus the big-endian length in bytes 3 and 4. For example, a
        // header 16 03 01 02 00 stops reading once 5 + 512 = 517 bytes are in.
        if (got.size() >= 5 && got.size() >= 5 + ((std::size_t{got[3]} << 8) | got[4])) break;
      }
      std::lock_guard lock(mu_);
      // A client that closes without sending anything leaves first_ empty, so firstRecord keeps
      // waiting for a later client.
      if (first_.empty()) first_ = got;
      cv_.notify_all();
    }
  });
}

SilentServer::~SilentServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listenFd_, SHUT_RDWR);
  thread_.join();
  // Closing happens only after the join, when the thread can no longer read these fds.
  for (int fd : fds_) ::close(fd);
  ::close(listenFd_);
}

Bytes SilentServer::firstRecord() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !first_.empty(); });
  return first_;
}

// SSL_set_bio passes ownership of both memory BIOs to ssl_, so SSL_free in the destructor releases
// them as well. Accept state makes ssl_ act as the server.
MemoryServer::MemoryServer(const SslServerOptions& options) {
  ctx_ = makeServerContext(options);
  ssl_ = SSL_new(ctx_);
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl_, in_, out_);
  SSL_set_accept_state(ssl_);
}

MemoryServer::~MemoryServer() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

// Returns everything the server has queued so far, or nothing when the output BIO is empty.
Bytes MemoryServer::drain() {
  Bytes out;
  std::uint8_t buf[4096];
  int n;
  while ((n = BIO_read(out_, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
  return out;
}

// Feeds client bytes and then advances the connection. During the handshake this is
// SSL_do_handshake. Afterwards, a zero-length SSL_peek processes incoming records such as alerts
// or KeyUpdate without consuming application data. Results are not returned, and the error queue
// is cleared, so the caller judges progress from the returned bytes, handshakeDone() and ssl().
Bytes MemoryServer::exchange(ByteView fromClient) {
  if (!fromClient.empty()) BIO_write(in_, fromClient.data(), static_cast<int>(fromClient.size()));
  if (!handshakeDone()) {
    SSL_do_handshake(ssl_);
  } else {
    std::uint8_t buf[1];
    SSL_peek(ssl_, buf, 0);
  }
  ERR_clear_error();
  return drain();
}

}  // namespace vestral::testing

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <random>

extern char** environ;

namespace vestral::testing {

namespace {

sockaddr_in loopback(unsigned short port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// A free loopback port below the kernel's ephemeral range: a port taken from that range and let
// go can become the source port of any other test's connection before the child binds it.
unsigned short freeFixedPort() {
  static std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> range(20000, 32000);
  for (;;) {
    const auto port = static_cast<unsigned short>(range(pick));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
}

// connect succeeds only once something listens on the port, which is how ChildServer knows the
// child is ready.
bool acceptsConnections(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

ChildServer::ChildServer(std::string program, std::vector<std::string> args) {
  // A child that ends before it listens most likely lost its port to someone else: try another.
  for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
    // A new port is picked on each attempt. Only the first "{port}" in each argument is replaced.
    port_ = freeFixedPort();
    std::vector<std::string> argv{program};
    for (auto a : args) {
      if (auto at = a.find("{port}"); at != std::string::npos) a.replace(at, 6, std::to_string(port_));
      argv.push_back(a);
    }
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout and stderr go to /dev/null so its output does not mix with the test log.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, program.c_str(), &actions, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // If the spawn fails, the constructor returns with ready_ false and no retry.
    if (pid_ < 0) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      // With WNOHANG, a reply equal to pid_ means the child already exited and has been reaped.
      // pid_ is cleared, and the next attempt tries another port. The child gets 20 seconds in
      // total, polled every 50 ms.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      if (acceptsConnections(port_)) {
        ready_ = true;
        break;
      }
      ::usleep(50000);
    }
    if (pid_ > 0) break;  // alive but silent: the destructor ends it
  }
}

// A child still running, whether ready or not, is sent SIGTERM and reaped so that no zombie is
// left behind.
ChildServer::~ChildServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

}  // namespace vestral::testing
