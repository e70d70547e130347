// The frame format of the obfuscated stream and the padding pool, as pure functions over buffers.
//
//   [len ^ mask : 2] [type : 1] body...            len = bytes after the length field (1..65535)
//   data body:       [D : 2] [D bytes] [padding]
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/random.hpp"

namespace vestral::wire {

inline constexpr std::uint8_t FrameData = 0;
inline constexpr std::uint8_t FramePadding = 1;
inline constexpr std::uint8_t FrameKeepalive = 2;
// The sender's last frame: no data follows in this direction, though the other may go on. A peer
// that does not know the type skips it, as it skips every type but data.
inline constexpr std::uint8_t kFrameEndOfData = 3;

inline constexpr std::size_t maxFrameSize = 65535;
inline constexpr std::size_t framePadMin = 0;
inline constexpr std::size_t framePadMax = 128;
inline constexpr std::size_t maxFramePayload = maxFrameSize - 3 - framePadMax;  // 65404
inline constexpr std::size_t kFrameLenBytes = 2;
// One frame with its length prefix, rounded up as the buffers of a connection are.
inline constexpr std::size_t kFrameBufSize = 65543;
inline constexpr std::size_t kBatchBufSize = 4 * kFrameBufSize;
inline constexpr std::size_t kRandPoolSize = 512;

// The two bytes XORed onto every length prefix: the first two bytes of the frame key.
using LengthMask = std::array<std::uint8_t, 2>;

// Padding lengths and bytes for frames, drawn from a pool refilled whole from `rng`.
class RandomPool {
 public:
  explicit RandomPool(RandomSource& rng) : rng_(&rng) {}

  // First fill; reports a failing source (later refills stop the program instead).
  Status seed();

  std::uint8_t fastRandByte();
  // 0..16 for about 70% of frames, 17..128 for the rest.
  std::size_t weightedPadLen();
  void fillRandPadding(std::span<std::uint8_t> dst);

  // Bytes taken from the random source so far.
  std::uint64_t bytesDrawn() const { return drawn_; }

 private:
  void refill();

  RandomSource* rng_;
  std::array<std::uint8_t, kRandPoolSize> buf_{};
  std::size_t offset_ = kRandPoolSize;
  std::uint64_t drawn_ = 0;
};

// The most bytes the data frames of a `dataLen`-byte write can take, padding included.
constexpr std::size_t maxDataFramesSize(std::size_t dataLen) {
  const std::size_t frames = (dataLen + maxFramePayload - 1) / maxFramePayload;
  return dataLen + frames * (kFrameLenBytes + 3 + framePadMax);
}

// Appends one data frame carrying `chunk` (at most maxFramePayload bytes) to `out`.
void appendDataFrame(Bytes& out, ByteView chunk, const LengthMask& mask, RandomPool& pool);

// Appends the data frames of one write: chunks of at most maxFramePayload bytes, in order.
// Nothing is appended for empty `data`.
void appendDataFrames(Bytes& out, ByteView data, const LengthMask& mask, RandomPool& pool);

// The same frames as appendDataFrames as pieces of one write, for a carrier that seals pieces
// without joining them: each frame's head (length, type, data length) and padding go to `bits`,
// its data is a piece of `data` itself. `bits` and `pieces` are emptied first; `bits` is sized
// before the first piece is taken from it, so the pieces stay valid until it is changed again.
void dataFramePieces(ByteView data, const LengthMask& mask, RandomPool& pool, Bytes& bits,
                     std::vector<ByteView>& pieces);

// Appends a frame of any type whose body is `data` followed by random padding.
// Fails with "frame too large: N" when it cannot fit one frame.
Status appendFrame(Bytes& out, std::uint8_t type, ByteView data, const LengthMask& mask,
                   RandomPool& pool);

struct Frame {
  std::uint8_t type = 0;
  ByteView payload;  // data frames: the user data; other types: empty
};

// Decodes the frame at the start of `input`. The one frame decoder: ObfsConn reads a frame's
// bytes into one buffer, as many as `needed` asks for, and decodes them here.
struct DecodedFrame {
  std::size_t consumed = 0;  // 0: more bytes are needed
  std::size_t needed = 0;    // then: the length the frame's bytes will reach (prefix included)
  Frame frame;
};
Result<DecodedFrame> decodeFrame(ByteView input, const LengthMask& mask);

// The start of a frame, for a reader that puts a data frame's data straight where it is wanted:
// the two length bytes and then the first min(T, 3) body bytes (type, and a data length).
inline constexpr std::size_t kFrameHeadMax = kFrameLenBytes + 3;
// The body length T behind the masked prefix, or "invalid frame length: 0".
Result<std::size_t> decodeFrameLength(ByteView lengthBytes, const LengthMask& mask);
struct FrameHead {
  std::uint8_t type = 0;
  std::size_t dataLen = 0;   // data frames: the user data that follows
  std::size_t trailing = 0;  // bytes of the frame after `head` and the data: padding, or the rest of a body
};
// The same refusals as decodeFrame, in the same words.
Result<FrameHead> decodeFrameHead(ByteView head, const LengthMask& mask);

}  // namespace vestral::wire
