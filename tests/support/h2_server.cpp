/*
 * Serves HTTP/2 in cleartext over loopback TCP, with nghttp2 driven entirely through memory
 * buffers. H2TestServer accepts connections in acceptLoop and gives each one a Session; readLoop
 * feeds received bytes to nghttp2, and writeLoop drains the frames nghttp2 wants to send, the two
 * coroutines meeting through the wake_ signal. The nghttp2 callbacks record every request and
 * counter in the server's public fields, and answer builds the response the options ask for: a
 * reset, a bare status, or a 200 whose body is echoed, discarded or generated by readBody. The
 * server holds its sessions weakly while each session holds the server strongly, so the server
 * outlives every connection.
 */
#include "support/h2_server.hpp"

#include <algorithm>
#include <cstring>
#include <map>

#include <nghttp2/nghttp2.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "net/co_sync.hpp"
#include "net/loop.hpp"
#include "net/tcp_conn.hpp"

namespace vestral::testing {

class H2TestServer::Session : public std::enable_shared_from_this<Session> {
 public:
  // The signal is bound to the connection's executor, so every wait and notify happens on that
  // connection's strand of work.
  Session(std::shared_ptr<H2TestServer> server, std::shared_ptr<net::TcpConn> conn, int index)
      : server_(server), conn_(std::move(conn)), index_(index), wake_(conn_->executor()) {}
  ~Session() {
    // session_ stays null when start was never called.
    if (session_) nghttp2_session_del(session_);
  }

  // Must run once the Session is owned by a shared_ptr, because it calls shared_from_this; `this`
  // becomes the user pointer every static callback gets back.
  void start() {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Session::onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Session::onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Session::onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Session::onDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Session::onStreamClose);
    nghttp2_session_callbacks_set_data_source_read_length_callback(cbs, &Session::readLength);
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    // With automatic window updates off, window is returned only for bytes passed to
    // nghttp2_session_consume, which lets echoed streams be paced by the client's reading.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    // With acks off, PINGs are still counted in onFrameRecv but never answered.
    if (!server_->options.answerPings) nghttp2_option_set_no_auto_ping_ack(opt, 1);
    nghttp2_session_server_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);

    // A maximum frame size of 1 << 20, 1048576 bytes, lets the client send large DATA frames.
    std::vector<nghttp2_settings_entry> settings{
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, server_->options.streamWindow},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 1 << 20}};
    if (server_->options.maxConcurrentStreams > 0) {
      settings.push_back(
          {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, server_->options.maxConcurrentStreams});
    }
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    // Raising the connection receive window to 1 << 30 leaves the per-stream window as the only
    // limit on the client.
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 1 << 30);
    auto ex = conn_->executor();
    // Each loop keeps its own shared_ptr, so the Session lives until both loops have ended.
    asio::co_spawn(
        ex, [self = shared_from_this()] { return self->readLoop(); }, asio::detached);
    asio::co_spawn(
        ex, [self = shared_from_this()] { return self->writeLoop(); }, asio::detached);
  }

  void goAway() {
    // The GOAWAY names the last stream nghttp2 has processed, so streams up to it go on while
    // newer ones are refused; the notify makes writeLoop send it.
    if (closed_) return;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    wake_.notifyAll();
  }

  void close() {
    // closed_ makes this run once, so connectionsEnded counts each connection once even though
    // both loops call close when they end.
    if (closed_) return;
    closed_ = true;
    ++server_->connectionsEnded;
    conn_->close();
    wake_.notifyAll();
  }

 private:
  // Per-stream state, kept from the request HEADERS until the stream closes; `deferred` is set
  // when readBody had nothing to send and paused the stream.
  struct StreamState {
    std::int32_t id = 0;
    std::size_t request = 0;            // index into server_->requests
    std::vector<std::uint8_t> pending;  // to echo
    std::size_t pendingPos = 0;
    std::size_t toSource = 0;
    bool answered = false;
    bool clientEnded = false;
    bool deferred = false;
  };

  // Callbacks run inside nghttp2_session_mem_recv; afterwards deferred streams that got echo data
  // or an end of stream are resumed, and the writer is woken to send any replies. An end of file,
  // close, or a protocol error from nghttp2 ends the loop.
  asio::awaitable<void> readLoop() {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buf(256 * 1024);
    while (!closed_) {
      auto r = co_await conn_->read(buf);
      if (r.n == 0 || closed_) break;
      if (nghttp2_session_mem_recv(session_, buf.data(), r.n) < 0) break;
      flushResumes();
      wake_.notifyAll();
    }
    close();
  }

  // Small frames are copied into one buffer of up to 256 KiB to cut the number of writes; a frame
  // of 64 KiB or more is written straight from nghttp2's memory and ends the batch, because that
  // pointer is only good until the next mem_send. With 16 KiB frames, for example, sixteen are
  // batched before the loop stops.
  asio::awaitable<void> writeLoop() {
    auto self = shared_from_this();
    std::vector<std::uint8_t> out;
    while (!closed_) {
      flushResumes();
      out.clear();
      std::span<const std::uint8_t>
          large;  // sent from nghttp2's buffer, valid until the next mem_send
      while (out.size() < 256 * 1024) {
        const std::uint8_t* data;
        const ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n <= 0) break;
        if (n >= 64 * 1024) {
          large = {data, static_cast<std::size_t>(n)};
          break;
        }
        out.insert(out.end(), data, data + n);
      }
      if (out.empty() && large.empty()) {
        // Nothing to send: sleep until a read, answer, goAway or close notifies.
        co_await wake_.wait();
        continue;
      }
      bool ok = true;
      // The batched bytes are written before the large frame because nghttp2 produced them first.
      for (auto part : {std::span<const std::uint8_t>(out), large}) {
        if (!part.empty() && ok) ok = (co_await conn_->write(part)).ok();
      }
      if (!ok) break;
    }
    close();
  }

  void flushResumes() {
    for (auto& [id, s] : streams_) {
      // A deferred stream is resumed only once it has been answered and has something to do: echo
      // bytes waiting, generated bytes left, or the client's end to pass on as end of stream.
      // Clearing deferred keeps one resume per pause.
      const bool ready = s.pendingPos < s.pending.size() || s.toSource > 0 || s.clientEnded;
      if (s.answered && s.deferred && ready) {
        s.deferred = false;
        nghttp2_session_resume_data(session_, id);
      }
    }
  }

  // The stream may have closed during the delay; answer then finds no state and does nothing.
  asio::awaitable<void> answerLater(std::int32_t id, std::chrono::milliseconds delay) {
    auto self = shared_from_this();
    asio::steady_timer t(conn_->executor(), delay);
    co_await t.async_wait(net::kAsTuple);
    if (closed_) co_return;
    answer(id);
    wake_.notifyAll();
  }

  void answer(std::int32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    StreamState& s = it->second;
    const auto& o = server_->options;
    // A reset stream is never marked answered, so no body is produced for it.
    if (o.resetStreams) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
      return;
    }
    s.answered = true;
    const std::string status = std::to_string(o.status);
    nghttp2_nv nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(":status")),
                  reinterpret_cast<std::uint8_t*>(const_cast<char*>(status.c_str())), 7,
                  status.size(), NGHTTP2_NV_FLAG_NONE};
    // A non-200 status is sent as headers alone, with no data provider, so the response carries no
    // body.
    if (o.status != 200) {
      nghttp2_submit_response(session_, id, &nv, 1, nullptr);
      return;
    }
    // The provider points into streams_; std::map nodes do not move, so the pointer stays valid
    // until onStreamClose erases the entry.
    if (o.body == H2ServerOptions::Body::kSource) s.toSource = o.sourceBytes;
    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = &Session::readBody;
    nghttp2_submit_response(session_, id, &nv, 1, &provider);
  }

  static Session* self(void* user) { return static_cast<Session*>(user); }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    // Only a request's opening HEADERS creates state; its request index is the SeenRequest's
    // position in server_->requests, tagged with this connection's index.
    auto* t = self(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    StreamState s;
    s.id = frame->hd.stream_id;
    s.request = t->server_->requests.size();
    t->server_->requests.push_back(SeenRequest{{}, t->index_, false});
    t->streams_.emplace(s.id, std::move(s));
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                      std::uint8_t, void* user) {
    auto* t = self(user);
    auto it = t->streams_.find(frame->hd.stream_id);
    if (it == t->streams_.end()) return 0;
    // Headers are appended in the order nghttp2 delivers them.
    t->server_->requests[it->second.request].headers.push_back(
        {std::string(reinterpret_cast<const char*>(name), namelen),
         std::string(reinterpret_cast<const char*>(value), valuelen)});
    return 0;
  }

  static int onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* t = self(user);
    // Non-ACK PINGs and every RST_STREAM are counted whether or not the stream is known.
    if (frame->hd.type == NGHTTP2_PING && !(frame->hd.flags & NGHTTP2_FLAG_ACK))
      ++t->server_->pingsReceived;
    if (frame->hd.type == NGHTTP2_RST_STREAM) ++t->server_->resetsReceived;
    auto it = t->streams_.find(frame->hd.stream_id);
    if (it == t->streams_.end()) return 0;
    // The answer is given once the request headers are complete, either at once or after
    // answerDelay on a timer.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      const auto delay = t->server_->options.answerDelay;
      if (delay.count() > 0) {
        asio::co_spawn(t->conn_->executor(), t->answerLater(frame->hd.stream_id, delay),
                       asio::detached);
      } else {
        t->answer(frame->hd.stream_id);
      }
    }
    // An END_STREAM on HEADERS or DATA lets readBody close the echoed or discarded body with end
    // of stream.
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      it->second.clientEnded = true;
    }
    (void)session;
    return 0;
  }

  static int onDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t id,
                         const std::uint8_t* data, std::size_t len, void* user) {
    auto* t = self(user);
    // Every received byte is counted, whatever the body mode.
    t->server_->bytesReceived += len;
    auto it = t->streams_.find(id);
    // Outside echo mode, or for an unknown stream, the bytes are dropped and their window returned
    // at once.
    if (it == t->streams_.end() || t->server_->options.body != H2ServerOptions::Body::kEcho) {
      nghttp2_session_consume(session, id, len);
      return 0;
    }
    StreamState& s = it->second;
    if (!s.answered) t->server_->requests[s.request].dataBeforeAnswer = true;
    // Window is given back only once the bytes have been echoed, so the client's reading paces us.
    s.pending.insert(s.pending.end(), data, data + len);
    return 0;
  }

  static int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    self(user)->streams_.erase(id);
    return 0;
  }

  // DATA frames may be as large as the smallest of the connection window, the stream window and
  // the peer's maximum frame, but at least one byte; with windows of 65535 and 4 MiB and a 1 MiB
  // frame limit, that is 65535.
  static ssize_t readLength(nghttp2_session*, std::uint8_t, std::int32_t, std::int32_t connWindow,
                            std::int32_t streamWindow, std::uint32_t maxFrame, void*) {
    return std::max<std::int64_t>(1, std::min<std::int64_t>({connWindow, streamWindow, maxFrame}));
  }

  static ssize_t readBody(nghttp2_session* session, std::int32_t id, std::uint8_t* buf,
                          std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                          void*) {
    auto* s = static_cast<StreamState*>(source->ptr);
    // Echo bytes go first, and their window is returned only as they are sent; the buffer is
    // cleared once drained so it does not keep growing.
    if (s->pendingPos < s->pending.size()) {
      const std::size_t n = std::min(length, s->pending.size() - s->pendingPos);
      std::memcpy(buf, s->pending.data() + s->pendingPos, n);
      s->pendingPos += n;
      if (s->pendingPos == s->pending.size()) {
        s->pending.clear();
        s->pendingPos = 0;
      }
      nghttp2_session_consume(session, id, n);
      return static_cast<ssize_t>(n);
    }
    // Generated bodies are filled with 'x', and the chunk that uses up toSource carries end of
    // stream; with sourceBytes 40000 and lengths of 16384, the calls send 16384, 16384 and 7232.
    if (s->toSource > 0) {
      const std::size_t n = std::min(length, s->toSource);
      std::memset(buf, 'x', n);
      s->toSource -= n;
      if (s->toSource == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (s->clientEnded) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    // With nothing to send yet, the stream pauses until flushResumes resumes it.
    s->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }

  std::shared_ptr<H2TestServer> server_;
  std::shared_ptr<net::TcpConn> conn_;
  int index_;
  nghttp2_session* session_ = nullptr;
  // A std::map, so each StreamState keeps its address for the data provider that points to it.
  std::map<std::int32_t, StreamState> streams_;
  net::Signal wake_;
  bool closed_ = false;
};

H2TestServer::H2TestServer(asio::any_io_executor ex, H2ServerOptions o)
    : options(o), acceptor_(ex, {asio::ip::make_address("127.0.0.1"), 0}) {
  port_ = acceptor_.local_endpoint().port();
}

H2TestServer::~H2TestServer() {
  stop();
}

// The server has to be created here, owned by a shared_ptr, because acceptLoop and dialer use
// shared_from_this; the accept loop's own reference keeps the server alive until stop closes the
// acceptor.
std::shared_ptr<H2TestServer> H2TestServer::start(asio::any_io_executor ex, H2ServerOptions o) {
  auto s = std::make_shared<H2TestServer>(ex, o);
  asio::co_spawn(
      ex, [s] { return s->acceptLoop(); }, asio::detached);
  return s;
}

void H2TestServer::stop() {
  asio::error_code ec;
  // Closing the acceptor makes the pending accept fail, which ends acceptLoop.
  acceptor_.close(ec);
  for (auto& w : sessions_) {
    // Sessions that have already ended are skipped.
    if (auto s = w.lock()) s->close();
  }
  sessions_.clear();
}

void H2TestServer::goAway() {
  for (auto& w : sessions_) {
    if (auto s = w.lock()) s->goAway();
  }
}

asio::awaitable<void> H2TestServer::acceptLoop() {
  auto keep = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(net::kAsTuple);
    if (ec) co_return;
    socket.set_option(asio::ip::tcp::no_delay(true));
    auto session = std::make_shared<Session>(
        keep, std::make_shared<net::TcpConn>(std::move(socket)), connections++);
    sessions_.push_back(session);
    session->start();
  }
}

carrier::DialTLSFunc H2TestServer::dialer() {
  // Holds the server weakly, so a transport keeping the dialer does not keep the server alive; the
  // address and TLS settings are recorded before a plain TCP connection to this port is made.
  return
      [weak = weak_from_this()](std::string, std::string address,
                                carrier::TlsSettings tls) -> asio::awaitable<Result<net::ConnPtr>> {
        auto s = weak.lock();
        if (!s) co_return unexpected(Error("test server gone"));
        s->dialedAddresses.push_back(address);
        s->dialedTls.push_back(tls);
        auto conn = co_await net::dialTcp("127.0.0.1", s->port_);
        if (!conn) co_return unexpected(conn.error());
        co_return net::ConnPtr(*conn);
      };
}

}  // namespace vestral::testing
