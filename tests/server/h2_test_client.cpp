/*
 * Implements the test HTTP/2 client on nghttp2's in-memory session. readLoop feeds every received
 * chunk into the session, and the Cb callbacks record each stream's status, body bytes, end and
 * reset in its H2TestStreamState, then wake its waiters. writeLoop sends whatever the session has
 * queued each time kick() sets kicked_ and signals wake_. request() submits the headers, registers
 * the state in streams_ and waits for a status or a reset. H2TestStream then reads from the
 * state's in buffer and appends to its out buffer, which readBody passes to nghttp2. fail() ends
 * everything once: it marks every stream gone and closes the connection.
 */
#include "h2_test_client.hpp"

#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>

namespace vestral::testing {
namespace {

// The header entry points into the views without copying them, so they must stay alive until
// nghttp2_submit_request has taken them; request keeps method and path alive that long.
nghttp2_nv nv(std::string_view n, std::string_view v) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
          NGHTTP2_NV_FLAG_NONE};
}

// Copies up to len unsent bytes of out, starting at outOffset. Once everything is sent, out is
// cleared; if writeEnded is set, EOF closes the request body. With nothing to send it sets
// deferred and returns NGHTTP2_ERR_DEFERRED, so write knows to resume. Example: 10 queued bytes
// and len 4 give 4, 4 and 2, then a deferral.
ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                 nghttp2_data_source* src, void*) {
  auto* st = static_cast<H2TestStreamState*>(src->ptr);
  const std::size_t n = std::min(len, st->out.size() - st->outOffset);
  if (n > 0) std::memcpy(buf, st->out.data() + st->outOffset, n);
  st->outOffset += n;
  if (st->outOffset == st->out.size()) {
    st->out.clear();
    st->outOffset = 0;
    if (st->writeEnded) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
  }
  if (n == 0) {
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

}  // namespace

// Static nghttp2 callbacks; the user-data pointer p is the H2TestClient passed to
// nghttp2_session_client_new.
struct H2TestClient::Cb {
  static H2TestClient& self(void* p) { return *static_cast<H2TestClient*>(p); }
  static H2TestStreamState* find(void* p, int32_t id) {
    auto& m = self(p).streams_;
    auto it = m.find(id);
    return it == m.end() ? nullptr : it->second.get();
  }
  // Only the :status header is kept; the other headers are ignored.
  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl,
                      const uint8_t* v, size_t vl, uint8_t, void* p) {
    auto* st = find(p, f->hd.stream_id);
    if (st != nullptr && std::string_view(reinterpret_cast<const char*>(n), nl) == ":status") {
      st->status = std::stoi(std::string(reinterpret_cast<const char*>(v), vl));
    }
    return 0;
  }
  // Any frame on a known stream wakes its waiters, so request returns once the HEADERS frame has
  // set status. END_STREAM marks the response body as complete.
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* p) {
    auto* st = find(p, f->hd.stream_id);
    if (st == nullptr) return 0;
    if ((f->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) st->ended = true;
    st->changed.notifyAll();
    return 0;
  }
  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t n, void* p) {
    auto* st = find(p, id);
    if (st != nullptr) {
      st->in.insert(st->in.end(), d, d + n);
      st->changed.notifyAll();
    }
    return 0;
  }
  // The state is removed from streams_, but H2TestStream holds its own shared_ptr, so reads still
  // see gone and code.
  static int onClose(nghttp2_session*, int32_t id, uint32_t code, void* p) {
    auto* st = find(p, id);
    if (st != nullptr) {
      st->gone = true;
      st->code = code;
      st->changed.notifyAll();
      self(p).streams_.erase(id);
    }
    return 0;
  }
};

H2TestClient::H2TestClient(net::ConnPtr conn) : conn_(std::move(conn)), wake_(conn_->executor()) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, Cb::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, Cb::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, Cb::onData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Cb::onClose);
  nghttp2_session_client_new(&session_, cbs, this);
  nghttp2_session_callbacks_del(cbs);
  // Each stream's receive window is 4 MiB (4u << 20) and the connection's is 64 MiB, so large
  // response bodies flow without waiting for window updates.
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 4u << 20}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 64 << 20);
}

H2TestClient::~H2TestClient() {
  nghttp2_session_del(session_);
}

// Both loops hold shared_from_this(), so the client must be owned by a shared_ptr, and it lives as
// long as either loop runs.
void H2TestClient::start() {
  asio::co_spawn(
      conn_->executor(), [self = shared_from_this()] { return self->readLoop(); }, asio::detached);
  asio::co_spawn(
      conn_->executor(), [self = shared_from_this()] { return self->writeLoop(); }, asio::detached);
}

// dead_ makes this a one-time step. kick() wakes writeLoop so it sees dead_ and leaves its loop.
void H2TestClient::fail() {
  if (dead_) return;
  dead_ = true;
  for (auto& [id, st] : streams_) {
    st->gone = true;
    st->changed.notifyAll();
  }
  streams_.clear();
  kick();
  conn_->close();
}

void H2TestClient::close() {
  fail();
}

asio::awaitable<void> H2TestClient::readLoop() {
  Bytes buf(65536);
  for (;;) {
    auto r = co_await conn_->read(buf);
    // A failed read or a session error from nghttp2_session_mem_recv ends the loop. Otherwise the
    // kick lets writeLoop send any frames the input produced, such as acknowledgements.
    if (!r.ok() || nghttp2_session_mem_recv(session_, buf.data(), r.n) < 0) break;
    kick();
  }
  fail();
}

asio::awaitable<void> H2TestClient::writeLoop() {
  Bytes batch;
  while (!dead_) {
    // kicked_ is checked first, so a kick made while a write was in progress is not lost.
    if (!kicked_) co_await wake_.wait();
    kicked_ = false;
    batch.clear();
    for (;;) {
      const uint8_t* d = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &d);
      if (n <= 0) break;
      batch.insert(batch.end(), d, d + n);
    }
    // All frames the session has queued go out in one write.
    if (!batch.empty() && !(co_await conn_->write(batch)).ok()) break;
  }
  fail();
}

asio::awaitable<std::shared_ptr<H2TestStream>> H2TestClient::request(std::string method,
                                                                     std::string path) {
  auto st = std::make_shared<H2TestStreamState>(conn_->executor());
  const nghttp2_nv nva[] = {nv(":method", method), nv(":scheme", "https"),
                            nv(":authority", "localhost"), nv(":path", path),
                            nv("content-type", "application/octet-stream")};
  nghttp2_data_provider provider{};
  provider.source.ptr = st.get();
  provider.read_callback = readBody;
  // Only POST gets a body provider. Other methods send headers alone, which nghttp2 then marks
  // with END_STREAM.
  st->id = nghttp2_submit_request(session_, nullptr, nva, std::size(nva),
                                  method == "POST" ? &provider : nullptr, nullptr);
  streams_[st->id] = st;
  kick();
  while (st->status == 0 && !st->gone) co_await st->changed.wait();
  // The stream shares the client, so the session outlives every stream that uses it.
  co_return std::make_shared<H2TestStream>(shared_from_this(), st);
}

std::int32_t H2TestStream::sendWindow() const {
  return nghttp2_session_get_stream_remote_window_size(client_->session_, st_->id);
}

asio::any_io_executor H2TestStream::executor() const {
  return client_->conn_->executor();
}

// The timer only wakes the loop at the deadline; the deadline itself is checked at the top of each
// pass. Queued data comes before end-of-stream, and end-of-stream before a reset.
asio::awaitable<net::IoResult> H2TestStream::read(std::span<std::uint8_t> buf) {
  asio::steady_timer timer(executor());
  if (readDeadline_ != net::kNoDeadline) {
    timer.expires_at(readDeadline_);
    timer.async_wait([st = st_](asio::error_code ec) {
      if (!ec) st->changed.notifyAll();
    });
  }
  for (;;) {
    if (readDeadline_ != net::kNoDeadline && net::Clock::now() >= readDeadline_) {
      co_return net::IoResult{0, Error::timeout()};
    }
    if (!st_->in.empty()) {
      const std::size_t n = std::min(buf.size(), st_->in.size());
      std::memcpy(buf.data(), st_->in.data(), n);
      st_->in.erase(st_->in.begin(), st_->in.begin() + static_cast<std::ptrdiff_t>(n));
      co_return net::IoResult{n, std::nullopt};
    }
    if (st_->ended) co_return net::IoResult{0, Error::endOfStream()};
    if (st_->gone || closed_)
      co_return net::IoResult{0, Error(fmt::format("stream reset {}", st_->code))};
    co_await st_->changed.wait();
  }
}

// The bytes are queued in out, and a deferred body is resumed so that readBody is asked again.
asio::awaitable<net::IoResult> H2TestStream::write(std::span<const std::uint8_t> buf) {
  if (st_->gone || closed_) co_return net::IoResult{0, Error::closed()};
  st_->out.insert(st_->out.end(), buf.begin(), buf.end());
  if (st_->deferred) {
    st_->deferred = false;
    nghttp2_session_resume_data(client_->session_, st_->id);
  }
  client_->kick();
  // The full size is reported as written as soon as it is queued, before any of it is sent.
  co_return net::IoResult{buf.size(), std::nullopt};
}

// Cancels the stream with RST_STREAM unless the server already closed it or the client is dead,
// and wakes any reader so it sees closed_.
std::optional<Error> H2TestStream::close() {
  if (closed_) return std::nullopt;
  closed_ = true;
  if (!st_->gone && !client_->dead_) {
    nghttp2_submit_rst_stream(client_->session_, NGHTTP2_FLAG_NONE, st_->id, NGHTTP2_CANCEL);
    client_->kick();
  }
  st_->changed.notifyAll();
  return std::nullopt;
}

}  // namespace vestral::testing
