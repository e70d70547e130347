#include "wire/obfs_conn.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>

#include "net/co_sync.hpp"
#include "net/loop.hpp"

namespace vestral::wire {

// Shared by the connection and its noise coroutine, so the coroutine can still check done and own
// its timer after the connection is gone. stop sets done before cancelling, so the woken wait sees
// done.
struct ObfsConn::NoiseState {
  explicit NoiseState(const asio::any_io_executor& ex) : timer(ex) {}
  void stop() {
    done = true;
    timer.cancel();
  }
  asio::steady_timer timer;
  bool done = false;
};

// mask_ comes from the first two key bytes. gather_ is non-null only when the carrier implements
// GatherWriter. pool_ is not seeded here; NewObfsConn seeds it before any frame is written.
ObfsConn::ObfsConn(PrivateTag, net::ConnPtr carrier, const Key& frameKey, ObfsOptions options)
    : carrier_(std::move(carrier)),
      frameKey_(frameKey),
      mask_{frameKey[0], frameKey[1]},
      rng_(options.rng != nullptr ? options.rng : &systemRandom()),
      mu_(std::make_unique<net::CoLock>(carrier_->executor())),
      rmu_(std::make_unique<net::CoLock>(carrier_->executor())),
      noise_(std::make_shared<NoiseState>(carrier_->executor())),
      pool_(*rng_),
      gather_(dynamic_cast<net::GatherWriter*>(carrier_.get())),
      initial_(std::move(options.initialBytes)) {}

// The noise coroutine holds only a weak pointer and the shared state, so cancelling the timer
// makes it exit at its done check.
ObfsConn::~ObfsConn() {
  noise_->stop();
}

Result<std::shared_ptr<ObfsConn>> NewObfsConn(net::ConnPtr conn, const auth::UUID& uuid, ByteView salt,
                                              ObfsOptions options) {
  auto key = deriveKey(uuid, salt, kFrameLabel);
  if (!key) return unexpected(key.error());
  // Built before options is moved into the connection, since it reads options.rng and the delay
  // range.
  const NoiseGenerator noise(options.rng != nullptr ? *options.rng : systemRandom(),
                             options.noiseMinDelay, options.noiseMaxDelay);
  auto self =
      std::make_shared<ObfsConn>(ObfsConn::PrivateTag{}, std::move(conn), *key, std::move(options));
  // A seeding failure returns before any noise task exists, and the new connection is dropped.
  if (auto st = self->pool_.seed(); !st)
    return unexpected(wrapf(st.error(), "seeding random pool"));
  asio::co_spawn(self->executor(), ObfsConn::injectNoise(self, self->noise_, noise, self->rng_),
                 asio::detached);
  return self;
}

// Each turn waits a random delay, then writes one padding frame if the connection still exists and
// no write holds mu_. Any failure ends the task quietly; the connection keeps working.
asio::awaitable<void> ObfsConn::injectNoise(std::weak_ptr<ObfsConn> weak,
                                            std::shared_ptr<NoiseState> state, NoiseGenerator noise,
                                            RandomSource* rng) {
  std::array<std::uint8_t, 256> body{};
  while (!state->done) {
    state->timer.expires_after(noise.nextDelay());
    co_await state->timer.async_wait(net::kAsTuple);
    if (state->done) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    // A write under way already changes the stream's shape; wait for the next turn.
    if (!self->mu_->tryLock()) continue;
    net::CoLockGuard unlock{*self->mu_};
    // After closeWrite, end-of-data must stay the last frame of this direction.
    if (self->writeEnded_) co_return;
    const auto n = static_cast<std::size_t>(randomInt(32, 256, *rng));
    if (!fillRandom(*rng, std::span(body).first(n))) co_return;
    auto r = co_await self->writeFrame(FramePadding, ByteView(body).first(n));
    if (!r.ok()) co_return;
  }
}

// Caller must hold mu_, because writeBuf_ and pool_ are reused. On success it reports data.size(),
// not the framed size.
asio::awaitable<net::IoResult> ObfsConn::writeFrame(std::uint8_t type, ByteView data) {
  writeBuf_.clear();
  if (auto st = appendFrame(writeBuf_, type, data, mask_, pool_); !st)
    co_return net::IoResult{0, st.error()};
  auto r = co_await carrier_->write(writeBuf_);
  if (!r.ok()) co_return net::IoResult{0, std::move(r.err)};
  co_return net::IoResult{data.size(), std::nullopt};
}

asio::awaitable<net::IoResult> ObfsConn::write(std::span<const std::uint8_t> buf) {
  if (buf.empty()) co_return net::IoResult{};
  co_await mu_->lock();
  net::CoLockGuard unlock{*mu_};
  if (writeEnded_) co_return net::IoResult{0, Error::closed("write after end of data")};
  // Heads and padding go into frameBits_, and pieces_ interleaves them with views of buf, so the
  // data is not copied.
  if (gather_ != nullptr) {
    dataFramePieces(buf, mask_, pool_, frameBits_, pieces_);
    auto r = co_await gather_->writev(pieces_);
    if (!r.ok()) co_return net::IoResult{0, std::move(r.err)};
    co_return net::IoResult{buf.size(), std::nullopt};
  }
  auto lease = BufferPool::batches().acquire();
  Bytes& batch = lease.buf();
  batch.clear();
  // Reserving the upper bound for this size keeps appendDataFrames from reallocating.
  batch.reserve(maxDataFramesSize(buf.size()));
  appendDataFrames(batch, buf, mask_, pool_);
  auto r = co_await carrier_->write(batch);
  if (!r.ok()) co_return net::IoResult{0, std::move(r.err)};
  co_return net::IoResult{buf.size(), std::nullopt};
}

asio::awaitable<std::optional<Error>> ObfsConn::closeWrite() {
  // After any frame under way, so that the end is the last frame of this direction.
  co_await mu_->lock();
  net::CoLockGuard unlock{*mu_};
  if (writeEnded_) co_return std::nullopt;
  writeEnded_ = true;
  // Also ends the noise timer's wait, so the coroutine exits without waiting out its delay.
  noise_->stop();
  auto r = co_await writeFrame(kFrameEndOfData, {});
  co_return std::move(r.err);
}

// Not under mu_. closeOnce_ guards only the noise stop; the carrier's close runs on every call.
std::optional<Error> ObfsConn::close() {
  if (!closeOnce_) {
    closeOnce_ = true;
    noise_->stop();
  }
  return carrier_->close();
}

// Fills all of out, first from the initial bytes and then from the carrier. Only when frameStart
// is set and nothing was read does end of stream pass through as a clean end; otherwise it becomes
// "unexpected EOF", for example on an end after one byte of a length field.
asio::awaitable<std::optional<Error>> ObfsConn::readFull(std::span<std::uint8_t> out,
                                                         bool frameStart) {
  std::size_t got = 0;
  if (initialOffset_ < initial_.size()) {
    const std::size_t n = std::min(out.size(), initial_.size() - initialOffset_);
    std::memcpy(out.data(), initial_.data() + initialOffset_, n);
    initialOffset_ += n;
    got = n;
    if (initialOffset_ == initial_.size()) {
      // Drained: the buffer is released and readyBytes sees none left.
      initial_ = Bytes();
      initialOffset_ = 0;
    }
  }
  while (got < out.size()) {
    auto r = co_await carrier_->read(out.subspan(got));
    got += r.n;
    if (r.err) {
      // The stream may end between frames; inside one, data was lost and that is no clean end.
      if (r.err->isEndOfStream() && (got > 0 || !frameStart)) co_return Error("unexpected EOF");
      co_return std::move(r.err);
    }
  }
  co_return std::nullopt;
}

// Discards n carrier bytes in chunks of 512. An end in the middle is an unexpected EOF, since
// these bytes lie inside a frame.
asio::awaitable<std::optional<Error>> ObfsConn::skip(std::size_t n) {
  std::array<std::uint8_t, 512> sink;
  while (n > 0) {
    const std::size_t k = std::min(n, sink.size());
    if (auto err = co_await readFull(std::span(sink).first(k), false)) co_return err;
    n -= k;
  }
  co_return std::nullopt;
}

std::size_t ObfsConn::readyBytes() const {
  return (initial_.size() - initialOffset_) + carrier_->readyBytes();
}

asio::awaitable<std::optional<Error>> ObfsConn::waitReadable() {
  // After end-of-data, read answers at once, and pending initial bytes are readable now.
  if (readEnded_ || initialOffset_ < initial_.size()) co_return std::nullopt;
  co_return co_await carrier_->waitReadable();
}

asio::awaitable<net::IoResult> ObfsConn::read(std::span<std::uint8_t> buf) {
  co_await rmu_->lock();
  net::CoLockGuard unlock{*rmu_};
  // Data of as many frames as fit, but after the first byte only what the carrier has ready:
  // a reader that gets whole batches writes them on in fewer system calls, and no byte waits
  // for more to arrive.
  std::size_t got = 0;
  for (;;) {
    while (dataLeft_ == 0) {
      // Once some data is in hand, go on to the next frame only if the pending skip and a full
      // head are already ready, so no byte waits on the network. For example, with 100 bytes got
      // and skipLeft_ 20, it needs at least 20 + kFrameHeadMax ready.
      if (got > 0 && readyBytes() < skipLeft_ + kFrameHeadMax) co_return net::IoResult{got, std::nullopt};
      if (skipLeft_ > 0) {
        // skipLeft_ is zeroed before skipping. On failure the data already copied is still
        // returned with the error.
        if (auto err = co_await skip(std::exchange(skipLeft_, 0))) co_return net::IoResult{got, std::move(err)};
      }
      if (readEnded_) {
        if (got > 0) co_return net::IoResult{got, std::nullopt};
        co_return net::IoResult{0, Error::endOfStream()};
      }
      // The head only: a data frame's data then goes straight into `buf`.
      std::array<std::uint8_t, kFrameHeadMax> head{};
      // The length is read and unmasked first, so the rest of the head is read only up to this
      // frame's length. Data and trailing bytes stay in the carrier.
      if (auto err = co_await readFull(std::span(head).first(kFrameLenBytes), true))
        co_return net::IoResult{got, std::move(err)};
      auto len = decodeFrameLength(head, mask_);
      if (!len) co_return net::IoResult{got, std::move(len.error())};
      const std::size_t more = std::min<std::size_t>(*len, kFrameHeadMax - kFrameLenBytes);
      if (auto err = co_await readFull(std::span(head).subspan(kFrameLenBytes, more), false))
        co_return net::IoResult{got, std::move(err)};
      auto h = decodeFrameHead(std::span(head).first(kFrameLenBytes + more), mask_);
      if (!h) co_return net::IoResult{got, std::move(h.error())};
      // Skipped before the next head is read.
      skipLeft_ = h->trailing;
      if (h->type == FrameData) {
        dataLeft_ = h->dataLen;
        // A data frame without data reads as nothing.
        if (dataLeft_ == 0 && got == 0) co_return net::IoResult{};
      } else if (h->type == kFrameEndOfData) {
        readEnded_ = true;
      }
    }
    // After the first bytes, only ready bytes are copied, so readFull does not block; n is 0 when
    // none are ready.
    std::size_t n = std::min(buf.size() - got, dataLeft_);
    if (got > 0) n = std::min(n, readyBytes());
    if (n == 0) co_return net::IoResult{got, std::nullopt};
    if (auto err = co_await readFull(buf.subspan(got, n), false)) co_return net::IoResult{got, std::move(err)};
    dataLeft_ -= n;
    got += n;
    // Data of this frame that did not fit stays counted in dataLeft_ for the next call.
    if (got == buf.size()) co_return net::IoResult{got, std::nullopt};
  }
}

}  // namespace vestral::wire
