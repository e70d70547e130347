#include "ssl_conn.hpp"

#include <array>
#include <cstring>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>

namespace vestral::server {
namespace {

// nginx's list for a server with HTTP/2 enabled.
constexpr unsigned char kServerAlpn[] = {2,   'h', '2', 8,   'h', 't', 't', 'p', '/', '1', '.', '1',
                                         8,   'h', 't', 't', 'p', '/', '1', '.', '0', 8,   'h', 't',
                                         't', 'p', '/', '0', '.', '9'};
constexpr std::size_t kWriteChunk = 128 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kSmallReadChunk = 4096;
// Write buffers up to this size are freed after each flush.
constexpr std::size_t kKeptOutput = 16 * 1024;

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
               unsigned int inLen, void*) {
  unsigned char* selected = nullptr;
  // Our preference first, as nginx does; no overlap ends the handshake with its alert.
  if (SSL_select_next_proto(&selected, outLen, kServerAlpn, sizeof kServerAlpn, in, inLen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::string sslErrorText() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    std::array<char, 256> buf{};
    ERR_error_string_n(code, buf.data(), buf.size());
    if (!text.empty()) text += "; ";
    text += buf.data();
  }
  return text.empty() ? "unknown tls error" : text;
}

SslContext::~SslContext() {
  SSL_CTX_free(ctx_);
}

Result<std::shared_ptr<SslContext>> SslContext::server(const std::string& certFile,
                                                       const std::string& keyFile) {
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (raw == nullptr) return unexpected(errorf("tls context: {}", sslErrorText()));
  std::shared_ptr<SslContext> ctx(new SslContext(raw));
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS);
  // nginx's ssl_session_timeout (5 minutes): the lifetime its session tickets announce.
  SSL_CTX_set_timeout(raw, 300);
  if (SSL_CTX_use_certificate_chain_file(raw, certFile.c_str()) != 1) {
    return unexpected(errorf("config: \"cert\": cannot load {}: {}", certFile, sslErrorText()));
  }
  if (SSL_CTX_use_PrivateKey_file(raw, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return unexpected(errorf("config: \"key\": cannot load {}: {}", keyFile, sslErrorText()));
  }
  if (SSL_CTX_check_private_key(raw) != 1) {
    return unexpected(
        errorf("config: \"key\": does not match the certificate: {}", sslErrorText()));
  }
  SSL_CTX_set_alpn_select_cb(raw, selectAlpn, nullptr);
  return ctx;
}

Result<std::shared_ptr<SslContext>> SslContext::client(std::vector<std::string> alpn) {
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (raw == nullptr) return unexpected(errorf("tls context: {}", sslErrorText()));
  std::shared_ptr<SslContext> ctx(new SslContext(raw));
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
  for (const auto& p : alpn) {
    ctx->alpnWire_.push_back(static_cast<unsigned char>(p.size()));
    ctx->alpnWire_.insert(ctx->alpnWire_.end(), p.begin(), p.end());
  }
  return ctx;
}

int SslConn::bioWrite(BIO* bio, const char* data, std::size_t len, std::size_t* written) {
  auto* self = static_cast<SslConn*>(BIO_get_data(bio));
  const auto* p = reinterpret_cast<const std::uint8_t*>(data);
  self->output_.insert(self->output_.end(), p, p + len);
  *written = len;
  return 1;
}

int SslConn::bioRead(BIO* bio, char* data, std::size_t len, std::size_t* readBytes) {
  auto* self = static_cast<SslConn*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (self->input_.empty()) {
    BIO_set_retry_read(bio);  // libssl answers WANT_READ; fill() reads from the socket
    *readBytes = 0;
    return 0;
  }
  const std::size_t n = std::min(len, self->input_.size());
  std::memcpy(data, self->input_.data(), n);
  self->input_ = self->input_.subspan(n);
  *readBytes = n;
  return 1;
}

long SslConn::bioCtrl(BIO* bio, int cmd, long, void*) {
  auto* self = static_cast<SslConn*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(self->input_.size());
    case BIO_CTRL_WPENDING:
      return static_cast<long>(self->output_.size());
    default:
      return 0;
  }
}

// The one BIO type of every SslConn, made once and never freed; its data pointer is the connection.
BIO_METHOD* SslConn::bioMethod() {
  static BIO_METHOD* const kMethod = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vestral conn");
    BIO_meth_set_write_ex(m, &SslConn::bioWrite);
    BIO_meth_set_read_ex(m, &SslConn::bioRead);
    BIO_meth_set_ctrl(m, &SslConn::bioCtrl);
    return m;
  }();
  return kMethod;
}

SslConn::SslConn(std::shared_ptr<SslContext> ctx, net::ConnPtr tcp, bool isServer,
                 const std::string& serverName)
    : ctx_(std::move(ctx)), tcp_(std::move(tcp)), writeLock_(tcp_->executor()) {
  ssl_ = SSL_new(ctx_->get());
  BIO* bio = BIO_new(bioMethod());
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);
  if (isServer) {
    SSL_set_accept_state(ssl_);
  } else {
    SSL_set_connect_state(ssl_);
    if (!serverName.empty()) SSL_set_tlsext_host_name(ssl_, serverName.c_str());
    if (!ctx_->alpnWire().empty()) {
      SSL_set_alpn_protos(ssl_, ctx_->alpnWire().data(),
                          static_cast<unsigned int>(ctx_->alpnWire().size()));
    }
  }
}

SslConn::~SslConn() {
  SSL_free(ssl_);  // frees the BIO
  tcp_->close();
}

std::string SslConn::alpn() const {
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(ssl_, &p, &n);
  return std::string(reinterpret_cast<const char*>(p), n);
}

std::string SslConn::version() const {
  return SSL_get_version(ssl_);
}

// Sends whatever libssl has produced, in order: the lock keeps two flushes from interleaving.
// libssl may add more while a write is under way; that goes to the other buffer.
asio::awaitable<std::optional<Error>> SslConn::flush() {
  co_await writeLock_.lock();
  net::CoLockGuard guard{writeLock_};
  while (!output_.empty()) {
    std::swap(output_, sending_);
    output_.clear();
    auto r = co_await tcp_->write(sending_);
    // Small writes keep no buffer between them (an idle connection holds none); bulk keeps its.
    if (sending_.capacity() <= kKeptOutput) {
      Bytes().swap(sending_);
    } else {
      sending_.clear();
    }
    if (!r.ok()) co_return std::move(r.err);
  }
  if (output_.capacity() <= kKeptOutput) Bytes().swap(output_);
  co_return std::nullopt;
}

// A busy connection keeps its large buffer between reads; waitReadable gives it back.
void SslConn::releaseDrainedInput() {
  if (input_.empty() && !wantLarge_) in_.release();
}

asio::awaitable<std::optional<Error>> SslConn::waitReadable() {
  if (closed_) co_return Error::closed();
  if (!input_.empty() || SSL_has_pending(ssl_) == 1) co_return std::nullopt;
  in_.release();
  co_return co_await tcp_->waitReadable();
}

// Called when libssl has taken every received byte.
asio::awaitable<std::optional<Error>> SslConn::fill() {
  // Never destroyed: a connection may give a buffer back during static destruction.
  static auto* smallBuffers = new wire::BufferPool(kSmallReadChunk, 32, kSmallReadChunk);
  static auto* largeBuffers = new wire::BufferPool(kReadChunk, 64, kReadChunk);
  // A connection whose reads fill the large buffer reads on without waiting; any other waits
  // for bytes before it takes a buffer.
  if (!wantLarge_ || (in_ && in_.buf().size() != kReadChunk)) {
    in_.release();
    if (auto e = co_await tcp_->waitReadable()) co_return e;
  }
  if (!in_) {
    in_ = (wantLarge_ ? largeBuffers : smallBuffers)->acquire();
    in_.buf().resize(wantLarge_ ? kReadChunk : kSmallReadChunk);
  }
  const std::span<std::uint8_t> buf(in_.buf());
  auto r = co_await tcp_->read(buf);
  if (!r.ok()) {
    in_.release();
    co_return std::move(r.err);
  }
  input_ = ByteView(buf.data(), r.n);
  wantLarge_ = buf.size() == kReadChunk ? r.n > kSmallReadChunk : r.n == buf.size();
  co_return std::nullopt;
}

asio::awaitable<Status> SslConn::handshake() {
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl_);
    const int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
    std::string failure =
        err == SSL_ERROR_NONE || err == SSL_ERROR_WANT_READ ? std::string() : sslErrorText();
    // Alerts included: the peer should learn why.
    if (auto e = co_await flush()) co_return unexpected(wrapf(std::move(*e), "tls handshake"));
    if (rc == 1) {
      releaseDrainedInput();
      co_return Status{};
    }
    if (err != SSL_ERROR_WANT_READ) co_return unexpected(errorf("tls handshake: {}", failure));
    if (auto e = co_await fill()) co_return unexpected(wrapf(std::move(*e), "tls handshake"));
    // A handshake step costs far more than moving a tunnel's bytes: let tunnels whose bytes
    // came in the same round go first.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

asio::awaitable<net::IoResult> SslConn::read(std::span<std::uint8_t> buf) {
  if (closed_) co_return net::IoResult{0, Error::closed()};
  for (;;) {
    ERR_clear_error();
    const int n =
        SSL_read(ssl_, buf.data(), static_cast<int>(std::min<std::size_t>(buf.size(), INT32_MAX)));
    const int err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
    // Post-handshake messages (tickets, key updates) may want an answer.
    if (!output_.empty()) {
      if (auto e = co_await flush(); e && n <= 0) co_return net::IoResult{0, std::move(e)};
    }
    if (n > 0) {
      releaseDrainedInput();
      co_return net::IoResult{static_cast<std::size_t>(n), std::nullopt};
    }
    if (err == SSL_ERROR_ZERO_RETURN) co_return net::IoResult{0, Error::endOfStream()};
    if (err != SSL_ERROR_WANT_READ)
      co_return net::IoResult{0, errorf("tls read: {}", sslErrorText())};
    if (closed_) co_return net::IoResult{0, Error::closed()};
    if (auto e = co_await fill()) co_return net::IoResult{0, std::move(e)};
  }
}

std::size_t SslConn::readyBytes() const {
  if (closed_) return 0;
  const int n = SSL_pending(ssl_);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

asio::awaitable<net::IoResult> SslConn::write(std::span<const std::uint8_t> buf) {
  if (closed_ || sentClose_) co_return net::IoResult{0, Error::closed()};
  std::size_t done = 0;
  while (done < buf.size()) {
    const std::size_t chunk = std::min(buf.size() - done, kWriteChunk);
    ERR_clear_error();
    const int n = SSL_write(ssl_, buf.data() + done, static_cast<int>(chunk));
    if (n <= 0) co_return net::IoResult{done, errorf("tls write: {}", sslErrorText())};
    if (auto e = co_await flush()) co_return net::IoResult{done, std::move(e)};
    done += static_cast<std::size_t>(n);
  }
  co_return net::IoResult{done, std::nullopt};
}

asio::awaitable<std::optional<Error>> SslConn::closeWrite() {
  if (closed_) co_return Error::closed();
  if (!sentClose_) {
    sentClose_ = true;
    ERR_clear_error();
    SSL_shutdown(ssl_);
  }
  co_return co_await flush();
}

std::optional<Error> SslConn::close() {
  if (closed_) return Error::closed();
  closed_ = true;
  return tcp_->close();
}

}  // namespace vestral::server
