#include "carrier/h2_transport.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <unordered_map>
#include <utility>

#include <nghttp2/nghttp2.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "core/bytes.hpp"
#include "net/address.hpp"
#include "net/co_sync.hpp"
#include "net/deadline_timer.hpp"
#include "net/loop.hpp"

namespace vestral::carrier {
namespace {

using Clock = std::chrono::steady_clock;

// How much serialized output is gathered into one write of the connection.
constexpr std::size_t kWriteBatch = 256 * 1024;
constexpr std::size_t kReadChunk = 256 * 1024;
// Read buffers alive per connection, held by streams' unread DATA or kept for the next reads:
// beyond this many, DATA is copied out (packed) instead, so that a stream whose reader stalls
// does not keep every buffer the connection reads. 4 MiB: a default stream window.
constexpr std::size_t kMaxLentChunks = 16;
// The largest request-body DATA frame we send, whatever the server's limit and windows allow.
constexpr std::int64_t kMaxDataFrame = 256 * 1024;

// Leaves the elements that a resize adds uninitialised: the write batch is filled right after it
// grows, and zeroing it first would cost another pass over every byte sent.
template <class T>
struct NoInitAllocator : std::allocator<T> {
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Every short stream leaves the loop thread's heap a little more scattered: its many small
// blocks come and go between longer-lived ones, and the allocator keeps the emptied pages. Every
// so many finished streams those pages go back to the system, which keeps a long-running
// client's resident memory flat.
constexpr std::uint64_t kTrimEvery = 4096;
std::atomic<std::uint64_t> streamsEnded{0};

void noteStreamEnded() {
  if (streamsEnded.fetch_add(1, std::memory_order_relaxed) % kTrimEvery != kTrimEvery - 1) return;
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

Error h2Error(int code) {
  return errorf("h2: {}", nghttp2_strerror(code));
}

// Waits for the next change; false once the deadline has passed.
asio::awaitable<bool> waitOrDeadline(net::Signal& changed, net::DeadlineTimer& deadline) {
  if (deadline.fired() || deadline.passed()) co_return false;
  net::CancelGuard guard(deadline.slot(), changed);
  co_await changed.wait();
  co_return !guard.cancelled() && !deadline.fired();
}

}  // namespace

class Stream;

// A buffer the connection reads into. A stream's unread DATA stays where it was read and keeps
// its buffer alive until the reader has taken it, so the bytes are copied only once, into the
// reader's buffer.
using RecvChunk = std::shared_ptr<std::uint8_t[]>;

// The read buffers of one connection. Buffers the streams give back are kept for the next reads
// while the connection carries streams (a fresh block each time costs a page fault on every 4
// KiB, as the allocator returns such blocks to the system); shared with every buffer's deleter,
// so that it outlives the connection while streams still hold buffers.
struct RecvChunks {
  std::size_t alive = 0;
  std::vector<std::unique_ptr<std::uint8_t[]>> spare;

  static RecvChunk take(const std::shared_ptr<RecvChunks>& pool) {
    std::unique_ptr<std::uint8_t[]> p;
    if (pool->spare.empty()) {
      p.reset(new std::uint8_t[kReadChunk]);
    } else {
      p = std::move(pool->spare.back());
      pool->spare.pop_back();
    }
    ++pool->alive;
    return RecvChunk(p.release(), [pool](std::uint8_t* q) {
      --pool->alive;
      if (pool->spare.size() < kMaxLentChunks) {
        pool->spare.emplace_back(q);
      } else {
        delete[] q;
      }
    });
  }
};

// Received DATA not yet read: where it lies and what keeps it there.
struct RecvPiece {
  RecvChunk owner;
  const std::uint8_t* data;
  std::size_t size;
};

// One HTTP/2 connection: its nghttp2 session, a reader, a writer and a health-check task.
class ClientConn : public std::enable_shared_from_this<ClientConn> {
 public:
  ClientConn(std::weak_ptr<Transport> transport, std::string authority, net::ConnPtr conn,
             TransportOptions options)
      : transport_(std::move(transport)),
        authority_(std::move(authority)),
        conn_(std::move(conn)),
        options_(options),
        stateChanged_(conn_->executor()),
        writerWake_(conn_->executor()),
        healthTimer_(conn_->executor()) {}
  ~ClientConn() {
    if (session_) nghttp2_session_del(session_);
  }

  // Sets up the session and queues our SETTINGS; nothing is written before run().
  Status init();
  // Starts the reader, the writer and the health check; the first write carries everything
  // queued by then.
  void run();
  bool usable() const { return !closed_ && !goaway_; }
  // Until the server's SETTINGS have arrived its stream limit is unknown: the connection then
  // takes only the stream that goes out with the preface, as a browser's first request does.
  bool hasRoom() const {
    if (!usable()) return false;
    return settingsSeen_ ? reserved_ < maxStreams() : !started_ && reserved_ == 0;
  }
  bool awaitingSettings() const { return usable() && !settingsSeen_; }
  bool idle() const { return reserved_ == 0; }
  bool closed() const { return closed_; }
  const std::optional<Error>& closeError() const { return closeError_; }
  // Waits until the server's first SETTINGS arrive or the connection ends; false when the
  // deadline passed first.
  asio::awaitable<bool> waitSettings(net::DeadlineTimer& deadline);
  void reserve() { ++reserved_; }
  const std::string& authority() const { return authority_; }

  // Sends the request on a reserved slot and waits for the final response headers or the
  // deadline, which resets the stream.
  asio::awaitable<Result<Response>> roundTrip(Request req, net::DeadlineTimer& deadline);
  // Ends the connection; every stream on it fails with `why`.
  void fail(const Error& why);
  void closeWhenIdle() {
    closeWhenIdle_ = true;
    if (idle()) fail(Error::closed("h2: connection closed"));
  }

  // Used by streams.
  void consume(std::int32_t id, std::size_t n);
  void reset(std::int32_t id);
  // Resets the stream unless the server ends it within the end grace.
  void resetAfterGrace(Stream& s);
  void resumeLater(std::int32_t id);
  void kick() { writerWake_.notifyAll(); }

 private:
  std::uint32_t maxStreams() const {
    return nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  }
  void release();
  std::shared_ptr<Stream> find(std::int32_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  asio::awaitable<void> readLoop();
  asio::awaitable<void> writeLoop();
  asio::awaitable<void> healthLoop();

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                      std::uint8_t flags, void* user);
  static int onDataChunk(nghttp2_session*, std::uint8_t flags, std::int32_t id,
                         const std::uint8_t* data, std::size_t len, void* user);
  static int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user);
  static int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static ssize_t readLength(nghttp2_session*, std::uint8_t type, std::int32_t id,
                            std::int32_t connWindow, std::int32_t streamWindow,
                            std::uint32_t maxFrame, void* user);
  static ssize_t readBody(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void* user);
  static int sendBody(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd,
                      std::size_t length, nghttp2_data_source* source, void* user);

  std::weak_ptr<Transport> transport_;
  std::string authority_;
  net::ConnPtr conn_;
  TransportOptions options_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> retired_;
  std::vector<std::int32_t> toResume_;
  std::uint32_t reserved_ = 0;
  bool closed_ = false;
  std::optional<Error> closeError_;
  net::Signal stateChanged_;
  bool goaway_ = false;
  bool started_ = false;
  bool settingsSeen_ = false;
  bool closeWhenIdle_ = false;
  bool pingAcked_ = false;
  Clock::time_point lastReceived_ = Clock::now();
  net::Signal writerWake_;
  asio::steady_timer healthTimer_;
  // The buffer of the read being processed, while its DATA may be kept where it is; null when
  // DATA must be copied out.
  const RecvChunk* recvChunk_ = nullptr;
  std::shared_ptr<RecvChunks> chunks_ = std::make_shared<RecvChunks>();
  // Where copied DATA goes, packed, and how much of it is used.
  RecvChunk copyChunk_;
  std::size_t copyUsed_ = 0;
  // What the next write of the connection carries: frames serialized by nghttp2 and DATA frames
  // whose payload comes straight from the request-body pipes.
  std::vector<std::uint8_t, NoInitAllocator<std::uint8_t>> out_;
};

// One request/response exchange. The response body is read through ResponseBody; the request
// body is pulled by the session from the pipe.
class Stream final : public ResponseBody {
 public:
  Stream(const asio::any_io_executor& ex, std::weak_ptr<ClientConn> conn,
         std::shared_ptr<bpipeReader> body)
      : changed(ex), conn_(std::move(conn)), body_(std::move(body)) {}

  asio::awaitable<net::IoResult> read(std::span<std::uint8_t> p,
                                      asio::cancellation_slot slot) override;
  std::size_t readyBytes() const override { return bodyClosed_ ? 0 : queued_; }
  std::optional<Error> close() override;

  // Session side. `owner` holds the bytes of `data`: the rest a waiting reader does not take
  // stays there.
  void onData(std::span<const std::uint8_t> data, const RecvChunk& owner) {
    if (bodyClosed_) {
      consume(data.size());
      return;
    }
    // A reader waiting with an empty buffer gets the bytes straight into its own buffer.
    if (queued_ == 0 && waitingGot_ < waiting_.size()) {
      const std::size_t n = std::min(data.size(), waiting_.size() - waitingGot_);
      std::memcpy(waiting_.data() + waitingGot_, data.data(), n);
      waitingGot_ += n;
      data = data.subspan(n);
    }
    if (!data.empty()) {
      recv_.push_back(RecvPiece{owner, data.data(), data.size()});
      queued_ += data.size();
    }
    changed.notifyAll();
  }
  // The stream is gone from the session: `err` unless it ended cleanly.
  void finish(std::optional<Error> err) {
    if (finished_) return;
    finished_ = true;
    if (err && !remoteEnded) error_ = std::move(err);
    if (body_) body_->close();
    if (endGrace) endGrace->cancel();
    changed.notifyAll();
  }
  // Our side is done: the request body (if any) has ended, so END_STREAM is or will be sent.
  bool requestEnded() const { return !body_ || body_->writerClosed(); }

  std::int32_t id = 0;
  int status = 0;
  std::vector<Header> headers;
  bool gotResponse = false;
  bool remoteEnded = false;
  bool deferred = false;  // the session waits for request-body bytes
  net::Signal changed;
  std::shared_ptr<asio::steady_timer> endGrace;  // set while waiting for the server to end

  bool finished() const { return finished_; }
  const std::optional<Error>& error() const { return error_; }
  bpipeReader* body() const { return body_.get(); }

 private:
  void consume(std::size_t n) {
    if (auto c = conn_.lock()) c->consume(id, n);
  }

  std::weak_ptr<ClientConn> conn_;
  std::shared_ptr<bpipeReader> body_;
  std::deque<RecvPiece> recv_;
  std::size_t queued_ = 0;  // bytes in recv_
  std::span<std::uint8_t> waiting_;  // the buffer of a suspended read
  std::size_t waitingGot_ = 0;
  bool finished_ = false;
  bool bodyClosed_ = false;
  std::optional<Error> error_;
};

asio::awaitable<net::IoResult> Stream::read(std::span<std::uint8_t> p,
                                            asio::cancellation_slot slot) {
  net::CancelGuard guard(slot, changed);
  for (;;) {
    if (bodyClosed_) co_return net::IoResult{0, Error::closed("h2: read on closed response body")};
    if (queued_ > 0) {
      std::size_t n = 0;
      while (n < p.size() && !recv_.empty()) {
        RecvPiece& front = recv_.front();
        const std::size_t k = std::min(p.size() - n, front.size);
        std::memcpy(p.data() + n, front.data, k);
        n += k;
        front.data += k;
        front.size -= k;
        if (front.size == 0) recv_.pop_front();
      }
      queued_ -= n;
      consume(n);
      co_return net::IoResult{n, std::nullopt};
    }
    if (remoteEnded) co_return net::IoResult{0, Error::endOfStream()};
    if (error_) co_return net::IoResult{0, *error_};
    if (finished_) co_return net::IoResult{0, Error::endOfStream()};
    if (guard.cancelled()) co_return net::IoResult{0, Error("h2: read cancelled")};
    if (p.empty()) co_return net::IoResult{0, std::nullopt};
    waiting_ = p;
    waitingGot_ = 0;
    struct Unpark {
      Stream& s;
      ~Unpark() { s.waiting_ = {}; }
    } unpark{*this};
    co_await changed.wait();
    if (const std::size_t n = std::exchange(waitingGot_, 0); n > 0) {
      consume(n);
      co_return net::IoResult{n, std::nullopt};
    }
  }
}

std::optional<Error> Stream::close() {
  if (bodyClosed_) return std::nullopt;
  bodyClosed_ = true;
  // Unread bytes still hold connection window.
  consume(std::exchange(queued_, 0));
  recv_.clear();
  recv_.shrink_to_fit();
  // After a complete exchange the server is about to end the stream by itself. Servers count
  // resets against a client: resetting every finished exchange gets the connection closed with
  // GOAWAY after a thousand or so, so the reset waits for the end grace.
  if (auto c = conn_.lock(); c && !finished_) {
    if (requestEnded()) {
      c->resetAfterGrace(*this);
    } else {
      c->reset(id);
    }
  }
  changed.notifyAll();
  return std::nullopt;
}

// ---- ClientConn ----

Status ClientConn::init() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (int rv = nghttp2_session_callbacks_new(&cbs); rv != 0) return unexpected(h2Error(rv));
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &ClientConn::onFrameRecv);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &ClientConn::onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &ClientConn::onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &ClientConn::onStreamClose);
  if (options_.browser && options_.browser->streamWindowIncrement > 0)
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &ClientConn::onFrameSend);
  nghttp2_session_callbacks_set_data_source_read_length_callback(cbs, &ClientConn::readLength);
  nghttp2_session_callbacks_set_send_data_callback(cbs, &ClientConn::sendBody);
  nghttp2_option* opt = nullptr;
  if (int rv = nghttp2_option_new(&opt); rv != 0) {
    nghttp2_session_callbacks_del(cbs);
    return unexpected(h2Error(rv));
  }
  // Window updates follow what the reader of each stream has consumed.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // Nothing about a finished stream is needed again; keep no record of it.
  nghttp2_option_set_no_closed_streams(opt, 1);
  const int rv = nghttp2_session_client_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return unexpected(h2Error(rv));

  std::vector<nghttp2_settings_entry> settings;
  std::uint32_t connectionWindow = options_.connectionWindow;
  if (const BrowserHttp* b = options_.browser) {
    for (const auto& e : b->settings) settings.push_back({e.id, e.value});
    connectionWindow = NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE + b->connectionWindowIncrement;
    if (int r = nghttp2_session_set_next_stream_id(session_, b->firstStreamId); r != 0)
      return unexpected(h2Error(r));
  } else {
    settings = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options_.streamWindow},
                {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, options_.maxFrameSize}};
  }
  if (int r = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
      r != 0) {
    return unexpected(h2Error(r));
  }
  if (int r = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                                    static_cast<std::int32_t>(connectionWindow));
      r != 0) {
    return unexpected(h2Error(r));
  }
  return {};
}

void ClientConn::run() {
  if (started_ || closed_) return;
  started_ = true;
  lastReceived_ = Clock::now();
  auto ex = conn_->executor();
  asio::co_spawn(
      ex, [self = shared_from_this()] { return self->readLoop(); }, asio::detached);
  asio::co_spawn(
      ex, [self = shared_from_this()] { return self->writeLoop(); }, asio::detached);
  asio::co_spawn(
      ex, [self = shared_from_this()] { return self->healthLoop(); }, asio::detached);
}

asio::awaitable<bool> ClientConn::waitSettings(net::DeadlineTimer& deadline) {
  auto self = shared_from_this();
  while (!settingsSeen_ && !closed_) {
    if (!co_await waitOrDeadline(stateChanged_, deadline)) co_return false;
  }
  co_return true;
}

asio::awaitable<Result<Response>> ClientConn::roundTrip(Request req,
                                                        net::DeadlineTimer& deadline) {
  auto self = shared_from_this();
  if (closed_) {
    release();
    co_return unexpected(Error::closed("h2: connection closed"));
  }
  auto s = std::make_shared<Stream>(conn_->executor(), self, req.body);

  std::vector<nghttp2_nv> nva;
  const auto add = [&nva](const std::string& name, const std::string& value) {
    nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                             reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                             name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  };
  static constexpr std::array<std::string_view, 4> kDefaultPseudoOrder{":method", ":authority",
                                                                        ":scheme", ":path"};
  const BrowserHttp* browser = options_.browser;
  std::array<std::string, 4> pseudo;
  const auto& order = browser ? browser->pseudoHeaderOrder : kDefaultPseudoOrder;
  for (std::size_t i = 0; i < order.size(); ++i) {
    pseudo[i] = order[i];
    const std::string& value = order[i] == ":method"      ? req.method
                               : order[i] == ":authority" ? req.authority
                               : order[i] == ":scheme"    ? req.scheme
                                                          : req.path;
    add(pseudo[i], value);
  }
  for (const Header& h : req.headers) add(h.name, h.value);

  nghttp2_priority_spec priority{};
  if (browser) {
    nghttp2_priority_spec_init(&priority, browser->priority.dependsOn, browser->priority.weight,
                               browser->priority.exclusive ? 1 : 0);
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = s.get();
  provider.read_callback = &ClientConn::readBody;
  const std::int32_t id = nghttp2_submit_request(session_, browser ? &priority : nullptr,
                                                 nva.data(), nva.size(),
                                                 req.body ? &provider : nullptr, s.get());
  if (id < 0) {
    release();
    co_return unexpected(h2Error(id));
  }
  s->id = id;
  streams_.emplace(id, s);
  if (req.body) {
    req.body->setOnChange(
        [weak = std::weak_ptr<Stream>(s), conn = std::weak_ptr<ClientConn>(self)] {
          auto st = weak.lock();
          auto c = conn.lock();
          if (st && c && st->deferred) c->resumeLater(st->id);
        });
  }
  if (started_) {
    kick();
  } else {
    run();
  }
  // A caller that goes away before the answer (its task destroyed) leaves no stream behind.
  struct ResetUnlessAnswered {
    std::shared_ptr<Stream> s;
    ~ResetUnlessAnswered() {
      if (s) s->close();
    }
  } pending{s};
  while (!s->gotResponse && !s->finished()) {
    if (co_await waitOrDeadline(s->changed, deadline)) continue;
    // The stream is given up; a connection whose server has not even sent its SETTINGS by now
    // is given up with it, so that later streams do not queue behind it.
    if (!settingsSeen_) {
      fail(Error::timeout("h2: connection lost: no SETTINGS from server"));
      co_return unexpected(Error::timeout("h2: timed out waiting for the server's SETTINGS"));
    }
    co_return unexpected(Error::timeout("h2: timed out waiting for response headers"));
  }
  if (!s->gotResponse) {
    co_return unexpected(s->error() ? *s->error()
                                    : Error("h2: stream closed before response headers"));
  }
  pending.s.reset();
  co_return Response{s->status, s->headers, s};
}

void ClientConn::release() {
  if (reserved_ > 0) --reserved_;
  if (!idle() || closed_) return;
  chunks_->spare.clear();
  if (closeWhenIdle_ || goaway_ || transport_.expired())
    fail(Error::closed("h2: connection closed"));
}

void ClientConn::fail(const Error& why) {
  if (closed_) return;
  closed_ = true;
  closeError_ = why;
  stateChanged_.notifyAll();
  auto self = shared_from_this();
  // Kept until the session is gone: nghttp2 may still hold pointers to them in this call.
  retired_ = std::move(streams_);
  streams_.clear();
  reserved_ = 0;
  for (auto& [id, s] : retired_) s->finish(why);
  conn_->close();
  healthTimer_.cancel();
  kick();
  if (auto t = transport_.lock()) t->forget(this);
}

void ClientConn::consume(std::int32_t id, std::size_t n) {
  if (closed_ || n == 0) return;
  nghttp2_session_consume(session_, id, n);
  // Only a WINDOW_UPDATE that became due needs the writer.
  if (nghttp2_session_want_write(session_)) kick();
}

void ClientConn::reset(std::int32_t id) {
  if (closed_) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  kick();
}

void ClientConn::resetAfterGrace(Stream& s) {
  if (closed_) return;
  s.endGrace = std::make_shared<asio::steady_timer>(conn_->executor(), options_.endGrace);
  // The timer lives in the stream: the stream's end or destruction cancels the wait.
  s.endGrace->async_wait([weak = weak_from_this(), id = s.id](std::error_code ec) {
    if (ec) return;
    if (auto c = weak.lock(); c && c->find(id)) c->reset(id);
  });
}

void ClientConn::resumeLater(std::int32_t id) {
  if (closed_) return;
  toResume_.push_back(id);
  kick();
}

asio::awaitable<void> ClientConn::readLoop() {
  auto self = shared_from_this();
  RecvChunk chunk;
  while (!closed_) {
    // A buffer still held by a stream stays with it; the next read goes into a fresh one.
    if (!chunk || chunk.use_count() > 1) {
      chunk.reset();
      chunk = RecvChunks::take(chunks_);
    }
    auto r = co_await conn_->read(std::span(chunk.get(), kReadChunk));
    if (closed_) break;
    if (r.n == 0) {
      const Error cause = r.err ? *r.err : Error("no data");
      fail(r.err && r.err->isEndOfStream() ? Error("h2: connection closed by server")
                                           : wrapf(cause, "h2: connection lost"));
      break;
    }
    lastReceived_ = Clock::now();
    recvChunk_ = chunks_->alive <= kMaxLentChunks ? &chunk : nullptr;
    if (recvChunk_ != nullptr) copyChunk_.reset();
    const ssize_t rv = nghttp2_session_mem_recv(session_, chunk.get(), r.n);
    recvChunk_ = nullptr;
    if (closed_) break;
    if (rv < 0) {
      fail(h2Error(static_cast<int>(rv)));
      break;
    }
    // Replies (SETTINGS and PING acknowledgements, window updates) wake the writer; plain DATA
    // does not, so a download costs no writer wake-up per read.
    if (nghttp2_session_want_write(session_) || !nghttp2_session_want_read(session_)) kick();
  }
}

asio::awaitable<void> ClientConn::writeLoop() {
  auto self = shared_from_this();
  while (!closed_) {
    for (std::int32_t id : std::exchange(toResume_, {})) {
      if (auto s = find(id); s && s->deferred) {
        s->deferred = false;
        nghttp2_session_resume_data(session_, id);
      }
    }
    // Everything is gathered into one write. Request-body DATA frames are added to it by
    // sendBody within mem_send, which returns 0 once the batch is full.
    out_.clear();
    while (out_.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        fail(h2Error(static_cast<int>(n)));
        co_return;
      }
      if (n == 0) break;
      out_.insert(out_.end(), data, data + n);
    }
    if (closed_) break;
    if (out_.empty()) {
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
        fail(Error::closed("h2: connection closed"));
        break;
      }
      co_await writerWake_.wait();
      continue;
    }
    auto r = co_await conn_->write(out_);
    if (!r.ok()) {
      fail(wrapf(*r.err, "h2: connection lost"));
      co_return;
    }
  }
}

asio::awaitable<void> ClientConn::healthLoop() {
  auto self = shared_from_this();
  while (!closed_) {
    const auto due = lastReceived_ + options_.readIdleTimeout;
    if (Clock::now() < due) {
      healthTimer_.expires_at(due);
      co_await healthTimer_.async_wait(net::kAsTuple);
      continue;
    }
    pingAcked_ = false;
    if (nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr) != 0) break;
    kick();
    healthTimer_.expires_after(options_.pingTimeout);
    co_await healthTimer_.async_wait(net::kAsTuple);
    if (closed_) break;
    if (!pingAcked_) {
      fail(Error::timeout("h2: connection lost: no answer to PING"));
      break;
    }
  }
}

int ClientConn::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<ClientConn*>(user);
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
        c->settingsSeen_ = true;
        c->stateChanged_.notifyAll();
      }
      break;
    case NGHTTP2_PING:
      if (frame->hd.flags & NGHTTP2_FLAG_ACK) c->pingAcked_ = true;
      break;
    case NGHTTP2_GOAWAY:
      c->goaway_ = true;
      if (auto t = c->transport_.lock()) t->forget(c);
      break;
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA: {
      auto s = c->find(frame->hd.stream_id);
      if (!s) break;
      if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
        if (s->status >= 100 && s->status < 200) {
          // Informational: the final response is still to come.
          s->status = 0;
          s->headers.clear();
        } else {
          s->gotResponse = true;
          if (s->deferred) c->resumeLater(s->id);
        }
      }
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) s->remoteEnded = true;
      s->changed.notifyAll();
      break;
    }
    default:
      break;
  }
  return 0;
}

// A browser that widens each stream's window does so right after the stream's HEADERS.
int ClientConn::onFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<ClientConn*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  // Relative to the window in force now: before the server acknowledges our SETTINGS that is
  // still the protocol's default, and the acknowledgement then adds the difference.
  const std::int32_t id = frame->hd.stream_id;
  const auto window = static_cast<std::int32_t>(
      nghttp2_session_get_stream_effective_local_window_size(session, id) +
      static_cast<std::int64_t>(c->options_.browser->streamWindowIncrement));
  nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, id, window);
  return 0;
}

int ClientConn::onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                         std::uint8_t, void* user) {
  auto* c = static_cast<ClientConn*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_RESPONSE) return 0;
  auto s = c->find(frame->hd.stream_id);
  if (!s) return 0;
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    int status = 0;
    for (char ch : v) status = status * 10 + (ch - '0');  // nghttp2 has checked it is three digits
    s->status = status;
  } else {
    s->headers.push_back(Header{std::string(n), std::string(v)});
  }
  return 0;
}

int ClientConn::onDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t id,
                            const std::uint8_t* data, std::size_t len, void* user) {
  auto* c = static_cast<ClientConn*>(user);
  if (auto s = c->find(id)) {
    const RecvChunk* owner = c->recvChunk_;
    // nghttp2 hands DATA over where it lies in the input, which is at most one read buffer.
    if (owner == nullptr || data < owner->get() || data + len > owner->get() + kReadChunk) {
      // Copied instead, packed into buffers of the same kind.
      if (len > kReadChunk) {
        RecvChunk own(new std::uint8_t[len]);
        std::memcpy(own.get(), data, len);
        s->onData({own.get(), len}, own);
        return 0;
      }
      if (!c->copyChunk_ || kReadChunk - c->copyUsed_ < len) {
        c->copyChunk_ = RecvChunks::take(c->chunks_);
        c->copyUsed_ = 0;
      }
      std::uint8_t* to = c->copyChunk_.get() + c->copyUsed_;
      std::memcpy(to, data, len);
      c->copyUsed_ += len;
      data = to;
      owner = &c->copyChunk_;
    }
    s->onData({data, len}, *owner);
  } else {
    nghttp2_session_consume(session, id, len);
  }
  return 0;
}

int ClientConn::onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
  auto* c = static_cast<ClientConn*>(user);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  auto s = it->second;
  c->streams_.erase(it);
  std::optional<Error> err;
  if (code != NGHTTP2_NO_ERROR)
    err = errorf("h2: stream {} reset: {}", id, nghttp2_http2_strerror(code));
  else if (!s->remoteEnded)
    err = errorf("h2: stream {} closed", id);
  s->finish(std::move(err));
  c->release();
  noteStreamEnded();
  return 0;
}

ssize_t ClientConn::readLength(nghttp2_session*, std::uint8_t, std::int32_t,
                               std::int32_t connWindow, std::int32_t streamWindow,
                               std::uint32_t maxFrame, void*) {
  const std::int64_t n = std::min<std::int64_t>({connWindow, streamWindow, maxFrame, kMaxDataFrame});
  return static_cast<ssize_t>(std::max<std::int64_t>(n, 1));
}

ssize_t ClientConn::readBody(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* s = static_cast<Stream*>(source->ptr);
  bpipeReader* body = s->body();
  // Nothing of the body goes out before the response headers. The bytes stay in the pipe until
  // sendBody copies them into the write batch, right after nghttp2 has framed them.
  if (s->gotResponse) {
    if (const std::size_t n = std::min(length, body->buffered()); n > 0) {
      *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
      return static_cast<ssize_t>(n);
    }
    if (body->writerClosed()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
  }
  s->deferred = true;
  return NGHTTP2_ERR_DEFERRED;
}

int ClientConn::sendBody(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd,
                         std::size_t length, nghttp2_data_source* source, void* user) {
  auto* c = static_cast<ClientConn*>(user);
  auto& out = c->out_;
  // A full batch goes out first; nghttp2 offers the same frame again on the next mem_send.
  if (out.size() >= kWriteBatch) return NGHTTP2_ERR_WOULDBLOCK;
  const std::size_t start = out.size();
  const std::size_t padlen = frame->data.padlen;
  out.insert(out.end(), framehd, framehd + 9);
  if (padlen > 0) out.push_back(static_cast<std::uint8_t>(padlen - 1));
  out.resize(out.size() + length);
  const std::size_t got =
      static_cast<Stream*>(source->ptr)->body()->tryRead({out.data() + out.size() - length, length});
  if (got != length) {
    // The pipe lost bytes it had announced (its reader was closed): only this stream fails.
    out.resize(start);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  if (padlen > 1) out.resize(out.size() + padlen - 1, 0);
  return 0;
}

// ---- Transport ----

struct Transport::PendingDial {
  explicit PendingDial(const asio::any_io_executor& ex) : done(ex) {}
  net::Signal done;
  bool finished = false;
  std::optional<Error> err;
};

Transport::Transport(DialTLSFunc dialTLS, TransportOptions options)
    : dialTLS_(std::move(dialTLS)), options_(options) {}

Transport::~Transport() {
  auto pool = std::move(pool_);
  for (auto& [authority, conns] : pool) {
    for (auto& c : conns) c->closeWhenIdle();
  }
}

std::shared_ptr<Transport> NewTransport(DialTLSFunc dialTLS, TransportOptions options) {
  return std::make_shared<Transport>(std::move(dialTLS), options);
}

std::size_t Transport::connectionCount() const {
  std::size_t n = 0;
  for (const auto& [authority, conns] : pool_) n += conns.size();
  return n;
}

void Transport::closeIdleConnections() {
  std::vector<std::shared_ptr<ClientConn>> idle;
  for (auto& [authority, conns] : pool_) {
    for (auto& c : conns) {
      if (c->idle()) idle.push_back(c);
    }
  }
  for (auto& c : idle) c->fail(Error::closed("h2: connection closed"));
}

void Transport::forget(ClientConn* conn) {
  auto it = pool_.find(conn->authority());
  if (it == pool_.end()) return;
  std::erase_if(it->second,
                [conn](const std::shared_ptr<ClientConn>& c) { return c.get() == conn; });
  if (it->second.empty()) pool_.erase(it);
}

asio::awaitable<Result<Response>> Transport::roundTrip(Request req) {
  auto self = shared_from_this();
  if (req.scheme != "https")
    co_return unexpected(errorf("h2: unsupported scheme \"{}\"", req.scheme));
  if (req.authority.empty()) co_return unexpected(Error("h2: no host in request URL"));
  net::DeadlineTimer deadline(co_await asio::this_coro::executor);
  deadline.set(req.deadline);
  if (!deadline.begin()) co_return unexpected(Error::timeout("h2: deadline passed before the request"));
  struct End {
    net::DeadlineTimer& d;
    ~End() { d.end(); }
  } end{deadline};
  auto conn = co_await getConn(req.authority, deadline);
  if (!conn) co_return unexpected(conn.error());
  co_return co_await (*conn)->roundTrip(std::move(req), deadline);
}

asio::awaitable<Result<std::shared_ptr<ClientConn>>> Transport::getConn(
    const std::string& authority, net::DeadlineTimer& deadline) {
  const auto timedOut = [] {
    return unexpected(Error::timeout("h2: timed out waiting for a connection"));
  };
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<ClientConn> settling;
    if (auto it = pool_.find(authority); it != pool_.end()) {
      for (auto& c : it->second) {
        if (c->hasRoom()) {
          c->reserve();
          co_return c;
        }
        if (!settling && c->awaitingSettings()) settling = c;
      }
    }
    // A connection whose limit is not known yet may still have room once it is.
    if (settling) {
      if (!co_await settling->waitSettings(deadline)) co_return timedOut();
      if (settling->closed()) co_return unexpected(*settling->closeError());
      continue;
    }
    // One dial per authority at a time; those who waited for it look again afterwards, and
    // dial anew only if its connection is already full.
    std::shared_ptr<PendingDial> pending;
    if (auto it = dials_.find(authority); it != dials_.end()) {
      pending = it->second;
    } else {
      pending = std::make_shared<PendingDial>(ex);
      dials_.emplace(authority, pending);
      // May finish at once, before this task waits.
      asio::co_spawn(
          ex,
          [self = shared_from_this(), authority, pending] {
            return self->dialTask(authority, pending);
          },
          asio::detached);
    }
    while (!pending->finished) {
      if (!co_await waitOrDeadline(pending->done, deadline)) co_return timedOut();
    }
    if (pending->err) co_return unexpected(*pending->err);
  }
}

// Runs apart from the streams that wait for it, so that each of them can give up at its own
// deadline while the dial goes on for the others.
asio::awaitable<void> Transport::dialTask(std::string authority,
                                          std::shared_ptr<PendingDial> pending) {
  auto conn = co_await dialConn(authority);
  dials_.erase(authority);
  pending->finished = true;
  if (conn) {
    pool_[authority].push_back(*conn);
  } else {
    pending->err = conn.error();
  }
  pending->done.notifyAll();
}

asio::awaitable<Result<std::shared_ptr<ClientConn>>> Transport::dialConn(
    const std::string& authority) {
  std::string address = authority;
  std::string host = authority;
  if (auto hp = net::splitHostPort(authority)) {
    host = hp->host;
  } else {
    address = net::joinHostPort(authority, "443");
  }
  TlsSettings tls;
  tls.serverName = host;
  tls.nextProtos.push_back("h2");
  auto conn = co_await dialTLS_("tcp", address, std::move(tls));
  if (!conn) co_return unexpected(conn.error());
  auto cc = std::make_shared<ClientConn>(weak_from_this(), authority, *conn, options_);
  if (auto st = cc->init(); !st) {
    (*conn)->close();
    co_return unexpected(st.error());
  }
  co_return cc;
}

}  // namespace vestral::carrier
