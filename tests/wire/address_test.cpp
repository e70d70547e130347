/*
 * Checks how tunnel addresses are turned into text and read back, and how UDP datagrams are framed
 * on a stream. hostText maps an address type and raw bytes to text, or to nullopt when the length
 * does not fit the type or the type is unknown. tunnelAddress parses text into a type and bytes,
 * and keeps the non-literal forms tested here as domain names. encodeUdpFrame, decodeUdpFrame and
 * putUdpFrameHeader must agree on one header layout.
 */
#include <gtest/gtest.h>

#include "wire/address.hpp"
#include "wire/udp_frame.hpp"

namespace vestral::wire {
namespace {

TEST(HostText, EveryAddressForm) {
  const struct {
    std::uint8_t type;
    Bytes addr;
    // An IPv4-mapped IPv6 address prints as bare dotted IPv4, and an empty domain still gives an
    // empty string rather than nullopt.
    std::optional<std::string> want;
  } cases[] = {
      {kAddrIPv4, {192, 0, 2, 10}, "192.0.2.10"},
      {kAddrIPv4, {1, 2, 3}, std::nullopt},
      {kAddrIPv6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      {kAddrIPv6, Bytes(16, 0), "::"},
      {kAddrIPv6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      // The first of two equally long zero runs is the one shortened; a lone zero group stays.
      {kAddrIPv6, {0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 3, 0, 0}, "1::2:0:0:3:0"},
      {kAddrIPv6, {0, 1, 0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7}, "1:0:2:3:4:5:6:7"},
      {kAddrIPv6, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd}, "fe80::abcd"},
      {kAddrIPv6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}, "10.0.0.1"},
      {kAddrIPv6, Bytes(4, 1), std::nullopt},
      {kAddrDomain, {'e', 'x', '.', 'c', 'o'}, "ex.co"},
      {kAddrDomain, {}, ""},
      {0, {1, 2, 3, 4}, std::nullopt},
      {4, {1, 2, 3, 4}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The cases carry no names, so the message prints the type and byte count to identify the
    // failing one.
    EXPECT_EQ(hostText(c.type, c.addr), c.want) << int(c.type) << " " << c.addr.size();
  }
}

TEST(HostText, ReadsBackToTheSameAddress) {
  EXPECT_EQ(tunnelAddress("192.0.2.10").type, kAddrIPv4);
  EXPECT_EQ(tunnelAddress("192.0.2.10").bytes, (Bytes{192, 0, 2, 10}));
  const auto v6 = tunnelAddress("2001:db8::1");
  EXPECT_EQ(v6.type, kAddrIPv6);
  EXPECT_EQ(hostText(v6.type, v6.bytes), "2001:db8::1");
  // Each name is only almost an address: too few or too many octets, a leading zero, brackets, or
  // a zone suffix. Each must stay a domain and come back byte for byte.
  for (const char* name : {"example.com", "1.2.3", "01.2.3.4", "[::1]", "::1%eth0", "1.2.3.4.5"}) {
    const auto a = tunnelAddress(name);
    EXPECT_EQ(a.type, kAddrDomain) << name;
    EXPECT_EQ(hostText(a.type, a.bytes), name);
  }
}

TEST(UdpFrame, DecodesWhatWasEncoded) {
  const Bytes big(kMaxUdpPayload, 0x5a);
  Bytes stream = encodeUdpFrame(big);
  const Bytes small = encodeUdpFrame(Bytes{1, 2, 3});
  stream.insert(stream.end(), small.begin(), small.end());
  // One byte is not a complete frame, so the third decode below reports consumed 0 instead of
  // failing.
  stream.push_back(0);  // the start of a third frame

  auto first = decodeUdpFrame(stream);
  ASSERT_EQ(first.consumed, kUdpFrameHeaderLen + big.size());
  EXPECT_TRUE(std::equal(first.payload.begin(), first.payload.end(), big.begin(), big.end()));
  // Each decode starts right after the bytes the previous one consumed.
  auto second = decodeUdpFrame(ByteView(stream).subspan(first.consumed));
  EXPECT_EQ(Bytes(second.payload.begin(), second.payload.end()), (Bytes{1, 2, 3}));
  EXPECT_EQ(decodeUdpFrame(ByteView(stream).subspan(first.consumed + second.consumed)).consumed, 0u);

  // The header written in front of a received datagram is the encoder's.
  std::array<std::uint8_t, kUdpFrameHeaderLen> header{};
  // Writing the header alone into a fixed array must give the same bytes encodeUdpFrame put in
  // front of the same payload length.
  putUdpFrameHeader(header, big.size());
  EXPECT_TRUE(std::equal(header.begin(), header.end(), stream.begin()));
}

}  // namespace
}  // namespace vestral::wire
