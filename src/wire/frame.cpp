#include "wire/frame.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace vestral::wire {

Status RandomPool::seed() {
  if (auto st = fillRandom(*rng_, buf_); !st) return unexpected(st.error());
  // Every fill counts the whole buffer, including bytes never handed out.
  drawn_ += buf_.size();
  offset_ = 0;
  return {};
}

void RandomPool::refill() {
  if (auto st = fillRandom(*rng_, buf_); !st) fatal("random pool refill failed", st.error());
  drawn_ += buf_.size();
  offset_ = 0;
}

std::uint8_t RandomPool::fastRandByte() {
  // offset_ starts at kRandPoolSize, so the first draw refills even if seed was never called.
  if (offset_ >= buf_.size()) refill();
  return buf_[offset_++];
}

std::size_t RandomPool::weightedPadLen() {
  // Bytes 0..178 (179 of 256, about 70%) pick 0..16. The others pick 17 + b % 112: a second byte
  // of 50 gives 67. Each call takes two bytes.
  if (fastRandByte() >= 179) return fastRandByte() % 112 + 17;
  return fastRandByte() % 17;
}

void RandomPool::fillRandPadding(std::span<std::uint8_t> dst) {
  while (!dst.empty()) {
    if (offset_ >= buf_.size()) refill();
    // With offset_ at 500, a 600-byte span takes 12 bytes, refills, takes 512, refills, and takes
    // 76.
    const std::size_t n = std::min(dst.size(), buf_.size() - offset_);
    std::memcpy(dst.data(), buf_.data() + offset_, n);
    offset_ += n;
    dst = dst.subspan(n);
  }
}

namespace {

// Writes the masked length, then room for `bodyLen` bytes the caller fills via the writer.
void appendMaskedLength(ByteWriter& w, std::size_t frameLen, const LengthMask& mask) {
  // High byte first, each XORed with its mask byte: length 300 (0x012C) with mask {0xAA, 0x55} is
  // written as 0xAB 0x79.
  w.u8(static_cast<std::uint8_t>((frameLen >> 8) ^ mask[0]));
  w.u8(static_cast<std::uint8_t>((frameLen & 0xff) ^ mask[1]));
}

void appendPadding(Bytes& out, std::size_t n, RandomPool& pool) {
  const std::size_t at = out.size();
  out.resize(at + n);
  pool.fillRandPadding(std::span(out).subspan(at));
}

// The frame length behind a masked prefix.
std::size_t unmaskLength(std::span<const std::uint8_t, 2> wire, const LengthMask& mask) {
  return (static_cast<std::size_t>(wire[0] ^ mask[0]) << 8) | (wire[1] ^ mask[1]);
}

Status checkFrameLength(std::size_t length) {
  // Only zero is refused. Two bytes cannot exceed maxFrameSize, and a body needs at least its type
  // byte.
  if (length == 0) return unexpected(errorf("invalid frame length: {}", length));
  return {};
}

Result<Frame> parseFrameBody(ByteView body) {
  ByteReader r(body);
  Frame f;
  if (!r.u8(f.type)) return unexpected(errorf("invalid frame length: {}", body.size()));
  // Other types return an empty payload, and the rest of their body is ignored.
  if (f.type != FrameData) return f;
  std::uint16_t dataLen = 0;
  if (!r.u16(dataLen)) return unexpected(Error("data frame too short"));
  // payload views the caller's input, and the bytes after it are padding that is not checked.
  if (!r.bytes(dataLen, f.payload)) {
    return unexpected(
        errorf("data length exceeds frame: {} > {}", std::size_t{dataLen} + 3, body.size()));
  }
  return f;
}

}  // namespace

void appendDataFrame(Bytes& out, ByteView chunk, const LengthMask& mask, RandomPool& pool) {
  assert(chunk.size() <= maxFramePayload);
  std::size_t pad = pool.weightedPadLen();
  // A chunk within maxFramePayload plus 128 padding and 3 head bytes is at most 65535, so the cut
  // applies only to a larger chunk.
  if (chunk.size() + pad + 3 > maxFrameSize)
    pad = maxFrameSize - 3 - std::min(chunk.size(), maxFrameSize - 3);
  // A 1000-byte chunk with 20 bytes of padding gives 1023.
  const std::size_t frameLen = chunk.size() + pad + 3;
  ByteWriter w(out);
  appendMaskedLength(w, frameLen, mask);
  w.u8(FrameData);
  w.u16(static_cast<std::uint16_t>(chunk.size()));
  w.bytes(chunk);
  appendPadding(out, pad, pool);
}

void appendDataFrames(Bytes& out, ByteView data, const LengthMask& mask, RandomPool& pool) {
  while (!data.empty()) {
    // 200000 bytes become frames of 65404, 65404, 65404 and 3788 bytes.
    const std::size_t n = std::min(data.size(), maxFramePayload);
    appendDataFrame(out, data.first(n), mask, pool);
    data = data.subspan(n);
  }
}

void dataFramePieces(ByteView data, const LengthMask& mask, RandomPool& pool, Bytes& bits,
                     std::vector<ByteView>& pieces) {
  constexpr std::size_t kHead = kFrameLenBytes + 3;
  const std::size_t frames = (data.size() + maxFramePayload - 1) / maxFramePayload;
  bits.clear();
  // Reserving the worst case, head plus 128 padding per frame, keeps bits from reallocating, which
  // would leave earlier pieces pointing at freed memory.
  bits.reserve(frames * (kHead + framePadMax));
  pieces.clear();
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), maxFramePayload);
    const std::size_t pad = pool.weightedPadLen();
    const std::size_t at = bits.size();
    ByteWriter w(bits);
    appendMaskedLength(w, n + pad + 3, mask);
    w.u8(FrameData);
    w.u16(static_cast<std::uint16_t>(n));
    pieces.push_back(ByteView(bits.data() + at, kHead));
    pieces.push_back(data.first(n));
    // Zero padding adds no empty piece.
    if (pad > 0) {
      appendPadding(bits, pad, pool);
      pieces.push_back(ByteView(bits.data() + at + kHead, pad));
    }
    data = data.subspan(n);
  }
}

Status appendFrame(Bytes& out, std::uint8_t type, ByteView data, const LengthMask& mask,
                   RandomPool& pool) {
  const std::size_t pad = pool.weightedPadLen();
  const std::size_t frameLen = data.size() + pad + 1;
  // Padding counts toward the limit: 65500 data bytes pass with up to 34 bytes of padding and fail
  // with more.
  if (frameLen > maxFrameSize) return unexpected(errorf("frame too large: {}", frameLen));
  ByteWriter w(out);
  appendMaskedLength(w, frameLen, mask);
  w.u8(type);
  w.bytes(data);
  appendPadding(out, pad, pool);
  return {};
}

Result<DecodedFrame> decodeFrame(ByteView input, const LengthMask& mask) {
  // needed is 2, so the caller reads the prefix before anything else.
  if (input.size() < kFrameLenBytes) return DecodedFrame{0, kFrameLenBytes, {}};
  const std::size_t frameLen = unmaskLength(input.first<2>(), mask);
  if (auto st = checkFrameLength(frameLen); !st) return unexpected(st.error());
  // needed now covers the whole frame, for example 2 + 300 = 302 for length 300.
  if (input.size() < kFrameLenBytes + frameLen) return DecodedFrame{0, kFrameLenBytes + frameLen, {}};
  auto frame = parseFrameBody(input.subspan(kFrameLenBytes, frameLen));
  if (!frame) return unexpected(frame.error());
  return DecodedFrame{kFrameLenBytes + frameLen, kFrameLenBytes + frameLen, *frame};
}

Result<std::size_t> decodeFrameLength(ByteView lengthBytes, const LengthMask& mask) {
  const std::size_t frameLen = unmaskLength(lengthBytes.first<2>(), mask);
  if (auto st = checkFrameLength(frameLen); !st) return unexpected(st.error());
  return frameLen;
}

Result<FrameHead> decodeFrameHead(ByteView head, const LengthMask& mask) {
  auto frameLen = decodeFrameLength(head, mask);
  if (!frameLen) return unexpected(frameLen.error());
  ByteReader r(head.subspan(kFrameLenBytes));
  FrameHead h;
  if (!r.u8(h.type)) return unexpected(errorf("invalid frame length: {}", *frameLen));
  if (h.type != FrameData) {
    // frameLen 40 with a five-byte head leaves 37 trailing. min gives 0 when the head holds more
    // bytes than the body has.
    h.trailing = *frameLen - std::min(*frameLen, head.size() - kFrameLenBytes);
    return h;
  }
  std::uint16_t dataLen = 0;
  // A data frame needs its type and data-length bytes: frameLen below 3, or a head shorter than
  // five bytes, fails.
  if (*frameLen < 3 || !r.u16(dataLen)) return unexpected(Error("data frame too short"));
  if (std::size_t{dataLen} + 3 > *frameLen) {
    return unexpected(errorf("data length exceeds frame: {} > {}", std::size_t{dataLen} + 3, *frameLen));
  }
  h.dataLen = dataLen;
  // The rest is padding: frameLen 1023 with dataLen 1000 leaves 20.
  h.trailing = *frameLen - 3 - dataLen;
  return h;
}

}  // namespace vestral::wire
