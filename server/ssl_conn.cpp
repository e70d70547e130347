#include "ssl_conn.hpp"

#include <array>
#include <cstring>

#include <openssl/err.h>

namespace vestral::server {
namespace {

// nginx's list for a server with HTTP/2 enabled.
constexpr unsigned char kServerAlpn[] = {2,   'h', '2', 8,   'h', 't', 't', 'p', '/', '1', '.', '1',
                                         8,   'h', 't', 't', 'p', '/', '1', '.', '0', 8,   'h', 't',
                                         't', 'p', '/', '0', '.', '9'};
constexpr std::size_t kWriteChunk = 128 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;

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

SslConn::SslConn(std::shared_ptr<SslContext> ctx, net::ConnPtr tcp, bool isServer,
                 const std::string& serverName)
    : ctx_(std::move(ctx)), tcp_(std::move(tcp)), writeLock_(tcp_->executor()) {
  ssl_ = SSL_new(ctx_->get());
  rbio_ = BIO_new(BIO_s_mem());
  wbio_ = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(rbio_, -1);
  SSL_set_bio(ssl_, rbio_, wbio_);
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
  SSL_free(ssl_);  // frees both BIOs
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
asio::awaitable<std::optional<Error>> SslConn::flush() {
  co_await writeLock_.lock();
  net::CoLockGuard guard{writeLock_};
  while (BIO_ctrl_pending(wbio_) > 0) {
    outBuf_.resize(BIO_ctrl_pending(wbio_));
    const int n = BIO_read(wbio_, outBuf_.data(), static_cast<int>(outBuf_.size()));
    if (n <= 0) break;
    auto r = co_await tcp_->write(std::span(outBuf_).first(static_cast<std::size_t>(n)));
    if (!r.ok()) co_return std::move(r.err);
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<Error>> SslConn::fill() {
  static wire::BufferPool largeBuffers(kReadChunk, 64, kReadChunk);
  std::span<std::uint8_t> buf = largeIn_ ? std::span(largeIn_.buf()) : std::span(smallIn_);
  auto r = co_await tcp_->read(buf);
  if (!r.ok()) co_return std::move(r.err);
  BIO_write(rbio_, buf.data(), static_cast<int>(r.n));
  if (!largeIn_ && r.n == smallIn_.size()) {
    largeIn_ = largeBuffers.acquire();
    largeIn_.buf().resize(kReadChunk);
  } else if (largeIn_ && r.n <= smallIn_.size()) {
    largeIn_.release();
  }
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
    if (rc == 1) co_return Status{};
    if (err != SSL_ERROR_WANT_READ) co_return unexpected(errorf("tls handshake: {}", failure));
    if (auto e = co_await fill()) co_return unexpected(wrapf(std::move(*e), "tls handshake"));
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
    if (BIO_ctrl_pending(wbio_) > 0) {
      if (auto e = co_await flush(); e && n <= 0) co_return net::IoResult{0, std::move(e)};
    }
    if (n > 0) co_return net::IoResult{static_cast<std::size_t>(n), std::nullopt};
    if (err == SSL_ERROR_ZERO_RETURN) co_return net::IoResult{0, Error::endOfStream()};
    if (err != SSL_ERROR_WANT_READ)
      co_return net::IoResult{0, errorf("tls read: {}", sslErrorText())};
    if (closed_) co_return net::IoResult{0, Error::closed()};
    if (auto e = co_await fill()) co_return net::IoResult{0, std::move(e)};
  }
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
