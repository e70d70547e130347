// Datagram framing inside a UDP tunnel stream, the same in both directions and on both ends: a
// 2-byte big-endian length, then that many payload bytes, one frame per datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/bytes.hpp"

namespace vestral::wire {

inline constexpr std::size_t kUdpFrameHeaderLen = 2;
// The largest payload of a UDP datagram over IPv4.
inline constexpr std::size_t kMaxUdpPayload = 65507;

// Writes the header of a frame carrying `payloadLen` bytes (at most 65535), for senders that
// receive the payload right behind the header and send both with one write.
inline void putUdpFrameHeader(std::span<std::uint8_t, kUdpFrameHeaderLen> header,
                              std::size_t payloadLen) {
  header[0] = static_cast<std::uint8_t>(payloadLen >> 8);
  header[1] = static_cast<std::uint8_t>(payloadLen & 0xff);
}

// Header and payload in one buffer, for a single write. Payloads above 65535 bytes cannot be
// framed; callers never have them (a UDP datagram holds at most 65507).
Bytes encodeUdpFrame(ByteView payload);

inline std::size_t udpFrameLength(std::span<const std::uint8_t, kUdpFrameHeaderLen> header) {
  return (std::size_t{header[0]} << 8) | header[1];
}

// What a server may send a client: an empty frame or one beyond a UDP payload ends the session.
// (A client may send an empty frame: the empty datagram it was given.)
inline bool validUdpFrameLength(std::size_t n) {
  return n >= 1 && n <= kMaxUdpPayload;
}

// The frame at the start of `input`: `consumed` is 0 while its bytes are incomplete.
struct DecodedUdpFrame {
  std::size_t consumed = 0;
  ByteView payload;  // points into `input`
};
DecodedUdpFrame decodeUdpFrame(ByteView input);

// Reassembles frames from a byte stream that may split or join them.
class DatagramFramer {
 public:
  void feed(ByteView data) { appendQueued(buf_, offset_, data); }
  // The next complete datagram (possibly empty), valid until the next call.
  std::optional<ByteView> next();
  // Bytes fed but not yet returned as datagrams.
  std::size_t pending() const { return buf_.size() - offset_; }

 private:
  Bytes buf_;
  std::size_t offset_ = 0;
};

}  // namespace vestral::wire
