#include "engine/socks5.hpp"

#include <fmt/format.h>
#include <asio/ip/address.hpp>

namespace vestral::engine {

bool validGreeting(ByteView greeting) {
  return greeting.size() >= 2 && greeting[0] == 0x05;
}

std::string SocksAddress::host() const {
  switch (atyp) {
    case kAtypIPv4:
      if (addr.size() == 4) return fmt::format("{}.{}.{}.{}", addr[0], addr[1], addr[2], addr[3]);
      break;
    case kAtypIPv6:
      if (addr.size() == 16) {
        asio::ip::address_v6::bytes_type b;
        std::copy(addr.begin(), addr.end(), b.begin());
        const asio::ip::address_v6 a(b);
        if (a.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a).to_string();
        return a.to_string();
      }
      break;
    case kAtypDomain:
      return std::string(asText(addr));
  }
  return {};
}

namespace {

// Reads ATYP, address and port; false when the bytes end first. An unknown ATYP leaves
// `dest.tunnelType` 0.
bool readAddress(ByteReader& r, SocksAddress& dest, bool& knownType) {
  if (!r.u8(dest.atyp)) return false;
  ByteView a;
  knownType = true;
  switch (dest.atyp) {
    case kAtypIPv4:
      dest.tunnelType = 1;
      if (!r.bytes(4, a)) return false;
      break;
    case kAtypDomain: {
      dest.tunnelType = 2;
      std::uint8_t len = 0;
      if (!r.u8(len) || !r.bytes(len, a)) return false;
      break;
    }
    case kAtypIPv6:
      dest.tunnelType = 3;
      if (!r.bytes(16, a)) return false;
      break;
    default:
      knownType = false;
      return true;
  }
  dest.addr.assign(a.begin(), a.end());
  return r.u16(dest.port);
}

}  // namespace

SocksRequest parseRequest(ByteView req) {
  SocksRequest out;
  if (req.size() < 7) return out;
  switch (req[1]) {
    case kCmdUdpAssociate:
      out.verdict = RequestVerdict::kUdpAssociate;
      return out;
    case kCmdConnect:
      break;
    default:
      out.verdict = RequestVerdict::kBadCommand;
      return out;
  }
  ByteReader r(req.subspan(3));
  bool known = false;
  if (!readAddress(r, out.dest, known)) return out;
  out.verdict = known ? RequestVerdict::kConnect : RequestVerdict::kBadAddressType;
  return out;
}

std::array<std::uint8_t, 10> buildReply(std::uint8_t rep, std::array<std::uint8_t, 4> addr,
                                        std::uint16_t port) {
  return {0x05,
          rep,
          0x00,
          0x01,
          addr[0],
          addr[1],
          addr[2],
          addr[3],
          static_cast<std::uint8_t>(port >> 8),
          static_cast<std::uint8_t>(port & 0xff)};
}

SocksDatagram parseDatagram(ByteView dgram) {
  SocksDatagram out;
  if (dgram.size() < 4) return out;
  ByteReader r(dgram.subspan(2));
  r.u8(out.frag);
  if (out.frag != 0) {
    out.verdict = DatagramVerdict::kFragmented;
    return out;
  }
  bool known = false;
  const bool complete = readAddress(r, out.dest, known);
  out.atyp = out.dest.atyp;
  if (!known) {
    out.verdict = DatagramVerdict::kBadAddressType;
    return out;
  }
  if (!complete) return out;
  out.data = r.rest();
  out.verdict = DatagramVerdict::kOk;
  return out;
}

Bytes buildUDPHeader(std::uint8_t atyp, const std::string& host, std::uint16_t port) {
  Bytes out;
  ByteWriter w(out);
  w.u16(0);
  w.u8(0);
  w.u8(atyp);
  asio::error_code ec;
  switch (atyp) {
    case kAtypIPv4: {
      auto a = asio::ip::make_address_v4(host, ec);
      w.bytes(ec ? asio::ip::address_v4::bytes_type{} : a.to_bytes());
      break;
    }
    case kAtypDomain:
      w.u8(static_cast<std::uint8_t>(host.size()));
      w.text(host);
      break;
    case kAtypIPv6: {
      auto a = asio::ip::make_address(host, ec);
      asio::ip::address_v6::bytes_type b{};
      if (!ec)
        b = a.is_v6() ? a.to_v6().to_bytes()
                      : asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes();
      w.bytes(b);
      break;
    }
  }
  w.u16(port);
  return out;
}

}  // namespace vestral::engine
