/*
 * Writes each datagram as a two-byte length followed by its bytes, and pulls whole frames back out
 * of a buffer that collects stream bytes in any split.
 */
#include "engine/udp_frame.hpp"

namespace vestral::engine {

Bytes encodeUdpFrame(ByteView payload) {
  Bytes out;
  out.reserve(kUdpFrameHeaderLen + payload.size());
  ByteWriter w(out);
  w.u16(static_cast<std::uint16_t>(payload.size()));
  w.bytes(payload);
  return out;
}

std::optional<ByteView> DatagramFramer::next() {
  ByteReader r(ByteView(buf_).subspan(offset_));
  ByteReader body;
  if (!r.prefixed16(body)) {
    // Consumed frames are erased only once no whole frame is left, so the buffer does not grow
    // across feeds.
    if (offset_ > 0) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(offset_));
      offset_ = 0;
    }
    return std::nullopt;
  }
  offset_ += kUdpFrameHeaderLen + body.remaining();
  return body.rest();
}

}  // namespace vestral::engine
