// Datagram framing inside a UDP tunnel stream, both directions: a 2-byte big-endian length, then
// that many payload bytes. Shared by the client relay and the server.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/bytes.hpp"

namespace vestral::engine {

inline constexpr std::size_t kUdpFrameHeaderLen = 2;
inline constexpr std::size_t kMaxUdpPayload = 65507;

// Header and payload in one buffer, for a single write. Payloads above 65535 bytes cannot be
// framed; callers never have them (a UDP datagram holds at most 65507).
Bytes encodeUdpFrame(ByteView payload);

inline std::size_t udpFrameLength(std::span<const std::uint8_t, kUdpFrameHeaderLen> header) {
  return (std::size_t{header[0]} << 8) | header[1];
}

// What a peer may send: an empty frame or one beyond a UDP payload ends the session.
inline bool validUdpFrameLength(std::size_t n) {
  return n >= 1 && n <= kMaxUdpPayload;
}

// Reassembles frames from a byte stream that may split or join them.
class DatagramFramer {
 public:
  void feed(ByteView data) { buf_.insert(buf_.end(), data.begin(), data.end()); }
  // The next complete datagram (possibly empty), valid until the next call.
  std::optional<ByteView> next();

 private:
  Bytes buf_;
  std::size_t offset_ = 0;
};

}  // namespace vestral::engine
