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

struct ObfsConn::NoiseState {
  explicit NoiseState(const asio::any_io_executor& ex) : timer(ex) {}
  void stop() {
    done = true;
    timer.cancel();
  }
  asio::steady_timer timer;
  bool done = false;
};

ObfsConn::ObfsConn(PrivateTag, net::ConnPtr carrier, const Key& frameKey, ObfsOptions options)
    : carrier_(std::move(carrier)),
      frameKey_(frameKey),
      mask_{frameKey[0], frameKey[1]},
      rng_(options.rng != nullptr ? options.rng : &systemRandom()),
      mu_(std::make_unique<net::CoLock>(carrier_->executor())),
      rmu_(std::make_unique<net::CoLock>(carrier_->executor())),
      noise_(std::make_shared<NoiseState>(carrier_->executor())),
      pool_(*rng_),
      initial_(std::move(options.initialBytes)) {}

ObfsConn::~ObfsConn() {
  noise_->stop();
}

Result<std::shared_ptr<ObfsConn>> NewObfsConn(net::ConnPtr conn, const auth::UUID& uuid, ByteView salt,
                                              ObfsOptions options) {
  auto key = deriveKey(uuid, salt, kFrameLabel);
  if (!key) return unexpected(key.error());
  const NoiseGenerator noise(options.rng != nullptr ? *options.rng : systemRandom(),
                             options.noiseMinDelay, options.noiseMaxDelay);
  auto self =
      std::make_shared<ObfsConn>(ObfsConn::PrivateTag{}, std::move(conn), *key, std::move(options));
  if (auto st = self->pool_.seed(); !st)
    return unexpected(wrapf(st.error(), "seeding random pool"));
  asio::co_spawn(self->executor(), ObfsConn::injectNoise(self, self->noise_, noise, self->rng_),
                 asio::detached);
  return self;
}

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
    if (self->writeEnded_) co_return;
    const auto n = static_cast<std::size_t>(randomInt(32, 256, *rng));
    if (!fillRandom(*rng, std::span(body).first(n))) co_return;
    auto r = co_await self->writeFrame(FramePadding, ByteView(body).first(n));
    if (!r.ok()) co_return;
  }
}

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
  auto lease = BufferPool::batches().acquire();
  Bytes& batch = lease.buf();
  batch.clear();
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
  noise_->stop();
  auto r = co_await writeFrame(kFrameEndOfData, {});
  co_return std::move(r.err);
}

std::optional<Error> ObfsConn::close() {
  if (!closeOnce_) {
    closeOnce_ = true;
    noise_->stop();
  }
  return carrier_->close();
}

asio::awaitable<std::optional<Error>> ObfsConn::readFull(std::span<std::uint8_t> out,
                                                         bool frameStart) {
  std::size_t got = 0;
  if (initialOffset_ < initial_.size()) {
    const std::size_t n = std::min(out.size(), initial_.size() - initialOffset_);
    std::memcpy(out.data(), initial_.data() + initialOffset_, n);
    initialOffset_ += n;
    got = n;
    if (initialOffset_ == initial_.size()) {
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

asio::awaitable<Result<Frame>> ObfsConn::readFrame() {
  // Exactly the frame's bytes are read, straight into the buffer the decoder then looks at, so
  // nothing is copied. The length prefix waits outside the pooled buffer: an idle connection,
  // waiting for its next frame, holds none.
  std::array<std::uint8_t, kFrameLenBytes> lenBuf{};
  if (auto err = co_await readFull(lenBuf, true)) co_return unexpected(std::move(*err));
  auto head = decodeFrame(lenBuf, mask_);
  if (!head) co_return unexpected(head.error());
  if (!readBuf_) readBuf_ = BufferPool::frames().acquire();
  Bytes& buf = readBuf_.buf();
  if (buf.size() < head->needed) buf.resize(std::max(head->needed, kFrameBufSize));
  std::memcpy(buf.data(), lenBuf.data(), lenBuf.size());
  if (auto err = co_await readFull(std::span(buf).subspan(kFrameLenBytes, head->needed - kFrameLenBytes),
                                   false)) {
    co_return unexpected(std::move(*err));
  }
  auto frame = decodeFrame(std::span(buf).first(head->needed), mask_);
  if (!frame) co_return unexpected(frame.error());
  co_return frame->frame;
}

asio::awaitable<net::IoResult> ObfsConn::read(std::span<std::uint8_t> buf) {
  co_await rmu_->lock();
  net::CoLockGuard unlock{*rmu_};
  if (waiting_.empty()) {
    for (;;) {
      if (readEnded_) co_return net::IoResult{0, Error::endOfStream()};
      auto frame = co_await readFrame();
      if (!frame) {
        readBuf_.release();
        co_return net::IoResult{0, std::move(frame.error())};
      }
      if (frame->type == FrameData) {
        waiting_ = frame->payload;
        break;
      }
      if (frame->type == kFrameEndOfData) readEnded_ = true;
      // Not held while waiting for the next frame: that wait may last as long as the tunnel idles.
      readBuf_.release();
    }
  }
  const std::size_t n = std::min(buf.size(), waiting_.size());
  if (n > 0) std::memcpy(buf.data(), waiting_.data(), n);
  waiting_ = waiting_.subspan(n);
  if (waiting_.empty()) readBuf_.release();
  co_return net::IoResult{n, std::nullopt};
}

}  // namespace vestral::wire
