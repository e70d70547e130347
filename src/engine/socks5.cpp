/*
 * Decodes and builds SOCKS5 bytes for the local proxy. decodeGreeting and decodeRequest judge a
 * prefix of the buffered bytes and report how many they took. Socks5Decoder steps from greeting to
 * request over one growing buffer and keeps the bytes that follow the request. buildReply writes
 * the fixed ten-byte reply, while parseDatagram and buildUDPHeader read and write the address
 * header carried by UDP ASSOCIATE datagrams.
 */
#include "engine/socks5.hpp"

#include <algorithm>

#include "wire/address.hpp"

namespace vestral::engine {

namespace {

// These are the twelve bytes that precede the IPv4 address inside an IPv4-mapped IPv6 address.
constexpr std::array<std::uint8_t, 12> kV4MappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The bytes the address of an ATYP takes, its length byte included; nullopt for an unknown type.
// `afterAtyp` holds at least one byte.
std::optional<std::size_t> addressLength(std::uint8_t atyp, ByteView afterAtyp) {
  switch (atyp) {
    case kAtypIPv4:
      return 4;
    case kAtypIPv6:
      return 16;
    case kAtypDomain:
      // A domain takes its length byte plus that many bytes; e.g. a length byte of 11 gives 12.
      return 1 + static_cast<std::size_t>(afterAtyp[0]);
    default:
      return std::nullopt;
  }
}

// Reads ATYP, address and port; false when the bytes end first. An unknown ATYP leaves
// `knownType` false.
bool readAddress(ByteReader& r, SocksAddress& dest, bool& knownType) {
  if (!r.u8(dest.atyp)) return false;
  ByteView a;
  // The flag is set true up front, so only the default branch clears it.
  knownType = true;
  switch (dest.atyp) {
    case kAtypIPv4:
      dest.tunnelType = wire::kAddrIPv4;
      if (!r.bytes(4, a)) return false;
      break;
    case kAtypDomain: {
      dest.tunnelType = wire::kAddrDomain;
      std::uint8_t len = 0;
      if (!r.u8(len) || !r.bytes(len, a)) return false;
      break;
    }
    case kAtypIPv6:
      dest.tunnelType = wire::kAddrIPv6;
      if (!r.bytes(16, a)) return false;
      break;
    default:
      // An unknown type returns true with the flag cleared, which tells it apart from truncation;
      // addr and port stay unset.
      knownType = false;
      return true;
  }
  // The bytes are copied out, so dest does not point into the reader's input.
  dest.addr.assign(a.begin(), a.end());
  return r.u16(dest.port);
}

}  // namespace

SocksGreeting decodeGreeting(ByteView in) {
  SocksGreeting out;
  if (in.empty()) return out;
  // The version byte alone decides refusal, so a first byte other than 5 is refused before
  // anything else arrives.
  if (in[0] != 0x05) {
    out.verdict = GreetingVerdict::kNotSocks5;
    return out;
  }
  if (in.size() < 2) return out;
  // For example, 05 02 00 01 gives length 4: version, count and two methods.
  const std::size_t length = 2 + static_cast<std::size_t>(in[1]);
  if (in.size() < length) return out;
  out.verdict = GreetingVerdict::kOk;
  out.length = length;
  return out;
}

std::string SocksAddress::host() const {
  return wire::hostText(tunnelType, addr).value_or("");
}

SocksRequest decodeRequest(ByteView in) {
  SocksRequest out;
  if (in.size() < kMinRequestSize) return out;
  const std::uint8_t cmd = in[1];
  const std::uint8_t atyp = in[3];
  // Since in has at least seven bytes here, subspan(4) holds the one byte addressLength reads for
  // a domain.
  const std::optional<std::size_t> addrLen = addressLength(atyp, in.subspan(4));
  if (cmd != kCmdConnect) {
    // The address of any other command is not used: it only tells where the request ends.
    out.verdict = cmd == kCmdUdpAssociate ? RequestVerdict::kUdpAssociate : RequestVerdict::kBadCommand;
    // For example, UDP ASSOCIATE with ATYP 1 needs 4+4+2 = 10 bytes; with an unknown ATYP it is
    // complete at 7.
    const std::size_t length = addrLen ? 4 + *addrLen + 2 : kMinRequestSize;
    if (length > kMaxRequestSize) {
      out.verdict = RequestVerdict::kTooLong;
      return out;
    }
    // Until the whole request is in, a fresh kNeedMore result is returned and the verdict set
    // above is dropped.
    if (in.size() < length) return SocksRequest{};
    out.length = length;
    return out;
  }
  if (!addrLen) {
    out.verdict = RequestVerdict::kBadAddressType;
    // CONNECT with an unknown ATYP is judged at the minimum size, and that size is recorded as its
    // length.
    out.length = kMinRequestSize;
    return out;
  }
  // For example, length byte 251 gives 4+252+2 = 258, the largest size accepted; length byte 252
  // gives 259, which is kTooLong.
  const std::size_t length = 4 + *addrLen + 2;
  if (length > kMaxRequestSize) {
    out.verdict = RequestVerdict::kTooLong;
    return out;
  }
  if (in.size() < length) return out;
  // The reader spans ATYP through the port, so readAddress stays inside this request; its result
  // can go unchecked because length already covers every byte.
  ByteReader r(in.subspan(3, length - 3));
  bool known = false;
  readAddress(r, out.dest, known);
  out.verdict = RequestVerdict::kConnect;
  out.length = length;
  return out;
}

void Socks5Decoder::feed(ByteView bytes) {
  // After a refusal, fed bytes are dropped; otherwise the buffer keeps everything, consumed parts
  // included, and rest() views it from pos_.
  if (phase_ == Phase::kRefused) return;
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

Socks5Decoder::Event Socks5Decoder::next() {
  const ByteView pending = ByteView(buf_).subspan(pos_);
  switch (phase_) {
    case Phase::kGreeting: {
      const SocksGreeting g = decodeGreeting(pending);
      if (g.verdict == GreetingVerdict::kNeedMore) return Event::kNeedMore;
      if (g.verdict == GreetingVerdict::kNotSocks5) {
        phase_ = Phase::kRefused;
        return Event::kRefused;
      }
      // The greeting is consumed by advancing pos_, not by erasing it.
      pos_ += g.length;
      phase_ = Phase::kRequest;
      return Event::kGreeting;
    }
    case Phase::kRequest: {
      const SocksRequest r = decodeRequest(pending);
      if (r.verdict == RequestVerdict::kNeedMore) {
        // A request that has not ended within the largest size never will.
        if (pending.size() < kMaxRequestSize) return Event::kNeedMore;
        phase_ = Phase::kRefused;
        return Event::kRefused;
      }
      if (r.verdict == RequestVerdict::kTooLong) {
        phase_ = Phase::kRefused;
        return Event::kRefused;
      }
      // Every verdict except kNeedMore and kTooLong, including bad command or address type, ends
      // in kRequest, and the handler answers according to the verdict.
      request_ = r;
      pos_ += r.length;
      phase_ = Phase::kDone;
      return Event::kRequest;
    }
    case Phase::kDone:
      // Calling next() again after the request repeats kRequest without decoding anything.
      return Event::kRequest;
    case Phase::kRefused:
      return Event::kRefused;
  }
  // This line is reached only for a phase_ value outside the enum.
  return Event::kRefused;
}

std::array<std::uint8_t, 10> buildReply(std::uint8_t rep, std::array<std::uint8_t, 4> addr,
                                        std::uint16_t port) {
  // The port is written big-endian; e.g. 1080 becomes 0x04 0x38.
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
  // Two RSV bytes, FRAG and ATYP come first, so anything under four bytes stays kTooShort.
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
  // An unknown ATYP is reported before any truncation is considered.
  if (!known) {
    out.verdict = DatagramVerdict::kBadAddressType;
    return out;
  }
  // A known ATYP whose address or port is cut short stays kTooShort.
  if (!complete) return out;
  // data views dgram, so it is valid only as long as the caller's buffer is.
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
  // An atyp outside the three known types gets no address bytes, only the port.
  switch (atyp) {
    case kAtypIPv4:
      // A host that does not parse as IPv4 is written as four zero bytes.
      w.bytes(wire::parseIPv4(host).value_or(std::array<std::uint8_t, 4>{}));
      break;
    case kAtypDomain:
      w.u8(static_cast<std::uint8_t>(host.size()));
      w.text(host);
      break;
    case kAtypIPv6: {
      std::array<std::uint8_t, 16> a{};
      // IPv6 text is tried first; if both parses fail, the address is sixteen zero bytes.
      if (auto v6 = wire::parseIPv6(host)) {
        a = *v6;
      } else if (auto v4 = wire::parseIPv4(host)) {
        // The host text of an IPv4-mapped address is dotted: it goes back in mapped form.
        std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), a.begin());
        std::copy(v4->begin(), v4->end(), a.begin() + 12);
      }
      w.bytes(a);
      break;
    }
  }
  w.u16(port);
  return out;
}

}  // namespace vestral::engine
