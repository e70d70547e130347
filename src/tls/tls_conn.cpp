/*
 * Runs a TLS client over an inner connection by feeding socket bytes into a ClientEngine and
 * writing out what it produces. handshake drives the engine until it completes. read decrypts
 * records, where possible straight into the caller's buffer. writev seals data in bounded chunks.
 * flush is the single path to the socket: the writing_ flag and the writeIdle_ timer serialise
 * concurrent writers. detach and adopt move the socket and engine to another executor, and close
 * sends a best-effort close_notify without waiting.
 */
#include "tls/tls_conn.hpp"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "net/tcp_conn.hpp"

namespace vestral::tls {
namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// Records sealed per write round, so a large write does not grow the buffers without bound. A
// relay write of 256 KiB goes out in two socket writes: on a virtual machine every system call
// is dear.
constexpr std::size_t kWriteChunk = 9 * kMaxPlaintext;

}  // namespace

TlsConn::TlsConn(net::ConnPtr inner, std::unique_ptr<ClientEngine> engine)
    : inner_(std::move(inner)), engine_(std::move(engine)), writeIdle_(inner_->executor()) {}

// detach sets closed_, so a detached connection is not closed here.
TlsConn::~TlsConn() {
  if (!closed_) close();
}

Result<DetachedTls> TlsConn::detach() {
  if (closed_) return unexpected(closedError("detach"));
  auto* tcp = dynamic_cast<net::TcpConn*>(inner_.get());
  if (tcp == nullptr) return unexpected(Error("detach tls: not over a TCP connection"));
  // Detaching with output still queued would lose that output when the socket moves.
  if (writing_ || engine_->hasOutput())
    return unexpected(Error("detach tls: a write is under way"));
  auto socket = tcp->detach();
  if (!socket) return unexpected(std::move(socket.error()));
  // Marking the connection closed keeps the destructor and later calls away from the moved socket.
  closed_ = true;
  return DetachedTls{std::move(*socket), std::move(engine_)};
}

Result<std::shared_ptr<TlsConn>> TlsConn::adopt(const asio::any_io_executor& ex, DetachedTls d) {
  if (!d.engine) return unexpected(Error::closed("adopt tls: no connection"));
  auto tcp = d.socket.adopt(ex);
  if (!tcp) return unexpected(std::move(tcp.error()));
  return std::make_shared<TlsConn>(*tcp, std::move(d.engine));
}

Error TlsConn::closedError(std::string_view op) const {
  return Error::closed(fmt::format("{} tls {}: use of closed network connection", op, localAddr().address));
}

asio::awaitable<std::optional<Error>> TlsConn::flush(bool fromReader) {
  if (writing_) {
    // A reader does not wait behind a writer. The running writer loops while the engine has
    // output, so it also sends what the reader queued.
    if (fromReader) co_return std::nullopt;
    while (writing_) {
      // A timer that never expires serves as a wake-up signal, which cancel() at the end of a
      // flush fires. The loop checks again because another waiter may have claimed the writer slot
      // first.
      writeIdle_.expires_at(asio::steady_timer::time_point::max());
      co_await writeIdle_.async_wait(kTuple);
    }
  }
  writing_ = true;
  std::optional<Error> err;
  while (engine_->hasOutput() && !closed_) {
    engine_->takeOutput(writeBuf_);
    auto r = co_await inner_->write(writeBuf_);
    if (!r.ok()) {
      err = r.err;
      break;
    }
  }
  writing_ = false;
  writeIdle_.cancel();
  // A close that happened during the flush is reported as a closed-connection error.
  if (!err && closed_) err = closedError("write");
  co_return err;
}

asio::awaitable<Status> TlsConn::handshake() {
  if (auto s = engine_->start(); !s) co_return s;
  for (;;) {
    // Output is flushed before error and completion are checked, so whatever the engine queued
    // reaches the server first.
    if (engine_->hasOutput()) {
      if (auto err = co_await flush(false)) co_return unexpected(*err);
    }
    if (engine_->error()) co_return unexpected(*engine_->error());
    if (engine_->handshakeComplete()) co_return Status{};
    if (closed_) co_return unexpected(closedError("handshake"));
    auto r = co_await inner_->read(engine_->inputSpace());
    if (r.n > 0) {
      (void)engine_->commitInput(r.n);
      continue;
    }
    if (r.err) {
      // An end of stream at this point becomes a message naming the handshake.
      if (r.err->isEndOfStream()) co_return unexpected(wrapf(*r.err, "tls: server closed the connection during the handshake"));
      co_return unexpected(*r.err);
    }
  }
}

asio::awaitable<net::IoResult> TlsConn::read(std::span<std::uint8_t> buf) {
  // Records decrypt straight into `buf` where they fit, after whatever was decrypted in place.
  std::size_t n = 0;
  for (;;) {
    if (closed_) co_return net::IoResult{0, closedError("read")};
    while (n < buf.size() && engine_->hasPlaintext()) {
      const std::size_t inPlace = engine_->plaintextSize();
      // When buf has room beyond the already decrypted plaintext, the engine may decrypt further
      // records directly after it. Otherwise it gets no direct target.
      engine_->directPlaintext(inPlace < buf.size() - n ? buf.subspan(n + inPlace)
                                                        : std::span<std::uint8_t>{});
      n += engine_->readPlaintext(buf.subspan(n));
      n += engine_->takeDirect();
    }
    if (n > 0) {
      // This flush returns at once if a write is under way, so the read never blocks on it.
      if (engine_->hasOutput()) (void)co_await flush(true);
      co_return net::IoResult{n, std::nullopt};
    }
    if (engine_->error()) {
      if (engine_->hasOutput()) (void)co_await flush(true);
      co_return net::IoResult{0, *engine_->error()};
    }
    // A peer close_notify with no plaintext left reads as a clean end of stream.
    if (engine_->peerClosed()) co_return net::IoResult{0, Error::endOfStream()};
    if (!engine_->handshakeComplete()) co_return net::IoResult{0, Error("tls: handshake not complete")};
    auto r = co_await inner_->read(engine_->inputSpace());
    if (r.n > 0) {
      // n is 0 here, so direct decryption starts at the beginning of buf.
      engine_->directPlaintext(buf);
      (void)engine_->commitInput(r.n);
      n = engine_->takeDirect();
      if (engine_->hasOutput()) (void)co_await flush(true);
      continue;
    }
    if (r.err) {
      // A stream that ends mid-record is an error, unlike a clean end of stream between records.
      if (r.err->isEndOfStream() && engine_->hasPartialRecord()) {
        co_return net::IoResult{0, wrapf(*r.err, "tls: stream ended inside a record")};
      }
      co_return net::IoResult{0, r.err};
    }
  }
}

asio::awaitable<net::IoResult> TlsConn::write(std::span<const std::uint8_t> buf) {
  const ByteView one[1] = {buf};
  co_return co_await writev(one);
}

asio::awaitable<net::IoResult> TlsConn::writev(std::span<const ByteView> pieces) {
  GatherCursor src(pieces);
  const std::size_t total = src.remaining();
  std::size_t done = 0;
  while (done < total) {
    if (closed_) co_return net::IoResult{done, closedError("write")};
    // done counts only chunks already flushed. After a failure the caller therefore learns how
    // much fully went out.
    const std::size_t n = std::min(kWriteChunk, total - done);
    if (auto s = engine_->send(src, n); !s) co_return net::IoResult{done, s.error()};
    if (auto err = co_await flush(false)) co_return net::IoResult{done, err};
    done += n;
  }
  co_return net::IoResult{done, std::nullopt};
}

asio::awaitable<std::optional<Error>> TlsConn::closeWrite() {
  if (closed_) co_return closedError("close write");
  if (auto s = engine_->sendCloseNotify(); !s) co_return s.error();
  // Queues close_notify and sends it, waiting behind any write in progress.
  co_return co_await flush(false);
}

std::optional<Error> TlsConn::close() {
  if (closed_) return closedError("close");
  // Set first, so running flush loops stop and any new call fails.
  closed_ = true;
  writeIdle_.cancel();
  // close_notify goes out only when no write is under way and the socket takes it at once;
  // closing never waits on the peer.
  if (engine_->handshakeComplete() && !engine_->closeNotifySent() && !writing_) {
    (void)engine_->sendCloseNotify();
    if (auto* tcp = dynamic_cast<net::TcpConn*>(inner_.get()); tcp && !tcp->isClosed()) {
      engine_->takeOutput(writeBuf_);
      asio::error_code ec;
      // One non-blocking send attempt whose result is ignored. Whatever the socket does not take
      // at once is dropped. Only a TcpConn gets this attempt.
      tcp->socket().non_blocking(true, ec);
      if (!ec) tcp->socket().send(asio::buffer(writeBuf_), 0, ec);
    }
  }
  return inner_->close();
}

}  // namespace vestral::tls
