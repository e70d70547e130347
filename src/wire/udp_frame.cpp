/*
 * Builds and splits length-prefixed datagram frames: encodeUdpFrame writes the header and then the
 * payload, decodeUdpFrame reports nothing consumed until the whole frame is there, and
 * DatagramFramer steps an offset through its queued bytes.
 */
#include "wire/udp_frame.hpp"

namespace vestral::wire {

Bytes encodeUdpFrame(ByteView payload) {
  Bytes out(kUdpFrameHeaderLen + payload.size());
  putUdpFrameHeader(std::span(out).first<kUdpFrameHeaderLen>(), payload.size());
  if (!payload.empty()) std::copy(payload.begin(), payload.end(), out.begin() + kUdpFrameHeaderLen);
  return out;
}

DecodedUdpFrame decodeUdpFrame(ByteView input) {
  ByteReader r(input);
  ByteReader body;
  if (!r.prefixed16(body)) return {};
  // For a 5-byte payload, consumed is 7.
  return DecodedUdpFrame{kUdpFrameHeaderLen + body.remaining(), body.rest()};
}

std::optional<ByteView> DatagramFramer::next() {
  const DecodedUdpFrame d = decodeUdpFrame(ByteView(buf_).subspan(offset_));
  if (d.consumed == 0) return std::nullopt;
  offset_ += d.consumed;
  return d.payload;
}

}  // namespace vestral::wire
