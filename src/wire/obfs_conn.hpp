// The obfuscated frame stream over a carrier connection: user data in padded data frames with
// masked lengths, and padding-only noise frames at random moments while no write is under way.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "net/co_sync.hpp"
#include "net/conn.hpp"
#include "net/gather_writer.hpp"
#include "wire/buffer_pool.hpp"
#include "wire/frame.hpp"
#include "wire/handshake.hpp"
#include "core/random.hpp"

namespace vestral::wire {

struct ObfsOptions {
  // Padding, noise and noise timing; the system source when null. Must outlive the connection.
  RandomSource* rng = nullptr;
  // Range of the wait before each noise frame. Tests shorten it.
  std::chrono::milliseconds noiseMinDelay{500};
  std::chrono::milliseconds noiseMaxDelay{5000};
  // Carrier bytes the caller already read past the server's response hash: the first bytes of
  // the frame stream, returned before anything new is read from the carrier.
  Bytes initialBytes;
};

// Wait before the next noise frame: uniform over the range, whole milliseconds.
class NoiseGenerator {
 public:
  NoiseGenerator(RandomSource& rng, std::chrono::milliseconds min, std::chrono::milliseconds max)
      : rng_(&rng), min_(min), max_(max) {}
  std::chrono::milliseconds nextDelay() const {
    return std::chrono::milliseconds(
        randomInt(static_cast<int>(min_.count()), static_cast<int>(max_.count()), *rng_));
  }

 private:
  RandomSource* rng_;
  std::chrono::milliseconds min_;
  std::chrono::milliseconds max_;
};

class ObfsConn final : public net::Conn, public std::enable_shared_from_this<ObfsConn> {
  struct PrivateTag {};

 public:
  ObfsConn(PrivateTag, net::ConnPtr carrier, const Key& frameKey, ObfsOptions options);
  ~ObfsConn() override;
  ObfsConn(const ObfsConn&) = delete;
  ObfsConn& operator=(const ObfsConn&) = delete;

  friend Result<std::shared_ptr<ObfsConn>> NewObfsConn(net::ConnPtr, const auth::UUID&, ByteView,
                                                           ObfsOptions);

  asio::any_io_executor executor() const override { return carrier_->executor(); }
  // User data of data frames; other frames are skipped. Goes on through further frames while
  // the carrier has their bytes ready, so one call may return the data of several. A data frame
  // without data gives 0 bytes and no error. Bytes that do not fit `buf` wait for the next
  // calls. The peer's end-of-data frame is the end of stream, for this and every later call. A
  // failure after some data returns that data with the error.
  asio::awaitable<net::IoResult> read(std::span<std::uint8_t> buf) override;
  std::size_t readyBytes() const override;
  // The carrier's readiness, unless bytes given at the start are still unread.
  asio::awaitable<std::optional<Error>> waitReadable() override;
  // All of `buf` as data frames, in one carrier write; 0 and the carrier's error on failure, or a
  // closed error after closeWrite.
  asio::awaitable<net::IoResult> write(std::span<const std::uint8_t> buf) override;
  // Stops the noise (first call only) and closes the carrier, returning its result.
  std::optional<Error> close() override;

  net::Addr localAddr() const override { return carrier_->localAddr(); }
  net::Addr remoteAddr() const override { return carrier_->remoteAddr(); }
  void setReadDeadline(net::Deadline at) override { carrier_->setReadDeadline(at); }
  void setWriteDeadline(net::Deadline at) override { carrier_->setWriteDeadline(at); }
  void setDeadline(net::Deadline at) override { carrier_->setDeadline(at); }
  // Ends this direction with an end-of-data frame and stops the noise; the carrier itself stays
  // open both ways (a TLS close_notify or an ended request body in mid-tunnel is no browser's
  // behaviour, and a front may take it for the end of everything). Repeated calls do nothing.
  bool supportsCloseWrite() const override { return true; }
  asio::awaitable<std::optional<Error>> closeWrite() override;

  const Key& frameKey() const { return frameKey_; }
  const net::ConnPtr& carrier() const { return carrier_; }

 private:
  struct NoiseState;

  static asio::awaitable<void> injectNoise(std::weak_ptr<ObfsConn> weak,
                                           std::shared_ptr<NoiseState> state, NoiseGenerator noise,
                                           RandomSource* rng);
  asio::awaitable<std::optional<Error>> readFull(std::span<std::uint8_t> out, bool frameStart);
  asio::awaitable<std::optional<Error>> skip(std::size_t n);
  asio::awaitable<net::IoResult> writeFrame(std::uint8_t type, ByteView data);

  net::ConnPtr carrier_;
  Key frameKey_;
  LengthMask mask_;
  RandomSource* rng_;
  std::unique_ptr<net::CoLock> mu_;   // writes: Write, noise frames, closeWrite
  std::unique_ptr<net::CoLock> rmu_;  // reads
  std::shared_ptr<NoiseState> noise_;
  bool closeOnce_ = false;

  // Under mu_.
  bool writeEnded_ = false;
  RandomPool pool_;
  Bytes writeBuf_;  // one noise frame
  // A carrier that seals pieces itself gets a write's frames as heads and padding (frameBits_)
  // around the caller's data, never copied into a batch.
  net::GatherWriter* gather_ = nullptr;
  Bytes frameBits_;
  std::vector<ByteView> pieces_;

  // Under rmu_. A data frame's data is read from the carrier straight into the caller's buffer;
  // these say how much of the current frame is still in the carrier.
  bool readEnded_ = false;  // the peer's end-of-data frame came
  std::size_t dataLeft_ = 0;
  std::size_t skipLeft_ = 0;  // padding or the body of a frame that is not data
  Bytes initial_;
  std::size_t initialOffset_ = 0;
};

// Opens the frame stream over `conn` once the server's response hash was accepted; the noise
// task is running on return. `salt` is the handshake's.
Result<std::shared_ptr<ObfsConn>> NewObfsConn(net::ConnPtr conn, const auth::UUID& uuid, ByteView salt,
                                              ObfsOptions options = {});

}  // namespace vestral::wire
