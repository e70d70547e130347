// UDP datagram framing both ways: a received stream cut anywhere reassembles into the same
// datagrams, and framing those datagrams again gives back the bytes they came from. Also the
// destination texts that name a datagram's session: address bytes to host text and back.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "wire/address.hpp"
#include "wire/udp_frame.hpp"

namespace {

using namespace vestral;
using namespace vestral::wire;

void check(bool ok) {
  if (!ok) std::abort();
}

void checkAddressText(ByteView input) {
  if (input.empty()) return;
  const std::uint8_t type = input[0] % 4;
  const ByteView addr = input.subspan(1, std::min<std::size_t>(input.size() - 1, 16));
  const auto host = hostText(type, addr);
  if (!host) return;
  const TunnelAddress back = tunnelAddress(*host);
  if (type == kAddrIPv4 || type == kAddrIPv6) {
    // An IPv4-mapped IPv6 address prints, and so reads back, as IPv4.
    const bool mapped = type == kAddrIPv6 && back.type == kAddrIPv4;
    check(back.type == type || mapped);
    check(Bytes(addr.begin() + (mapped ? 12 : 0), addr.end()) == back.bytes);
  } else if (back.type == kAddrDomain) {
    check(back.bytes == Bytes(addr.begin(), addr.end()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t chunk = data[0] % 97 + 1;
  const ByteView input(data + 1, size - 1);
  checkAddressText(input);

  // Frame after frame from the whole input.
  std::vector<Bytes> whole;
  std::size_t consumed = 0;
  for (;;) {
    const DecodedUdpFrame d = decodeUdpFrame(input.subspan(consumed));
    if (d.consumed == 0) break;
    check(d.consumed == kUdpFrameHeaderLen + d.payload.size());
    whole.emplace_back(d.payload.begin(), d.payload.end());
    consumed += d.consumed;
  }

  // The same stream through the framer, in pieces.
  DatagramFramer framer;
  std::vector<Bytes> split;
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    framer.feed(input.subspan(at, std::min(chunk, input.size() - at)));
    while (auto d = framer.next()) split.emplace_back(d->begin(), d->end());
  }
  check(split == whole);
  check(framer.pending() == input.size() - consumed);

  // The sending side: the datagrams framed again are the bytes they were read from.
  Bytes again;
  for (const Bytes& d : whole) {
    const Bytes frame = encodeUdpFrame(d);
    check(udpFrameLength(std::span(frame).first<kUdpFrameHeaderLen>()) == d.size());
    again.insert(again.end(), frame.begin(), frame.end());
  }
  check(again == Bytes(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(consumed)));
  return 0;
}
