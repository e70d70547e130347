// SOCKS5 messages of the local proxy side (no authentication), as pure functions over bytes, and
// the incremental decoder of a client's greeting and request. No I/O here: the handler reads,
// feeds the decoder and writes the replies.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/bytes.hpp"

namespace vestral::engine {

// The largest request taken: a domain name of up to 251 bytes. Longer requests are refused.
inline constexpr std::size_t kMaxRequestSize = 258;
// The shortest request (a domain name of length 0); nothing is judged before that many bytes.
inline constexpr std::size_t kMinRequestSize = 7;

inline constexpr std::uint8_t kRepSucceeded = 0x00;
inline constexpr std::uint8_t kRepGeneralFailure = 0x01;
inline constexpr std::uint8_t kRepRefused = 0x05;
inline constexpr std::uint8_t kRepCommandNotSupported = 0x07;
inline constexpr std::uint8_t kRepAddressNotSupported = 0x08;

inline constexpr std::uint8_t kCmdConnect = 1;
inline constexpr std::uint8_t kCmdUdpAssociate = 3;

inline constexpr std::uint8_t kAtypIPv4 = 1;
inline constexpr std::uint8_t kAtypDomain = 3;
inline constexpr std::uint8_t kAtypIPv6 = 4;

// The method choice sent after every accepted greeting: no authentication required.
inline constexpr std::array<std::uint8_t, 2> kMethodNoAuth{0x05, 0x00};

enum class GreetingVerdict { kNeedMore, kOk, kNotSocks5 };

struct SocksGreeting {
  GreetingVerdict verdict = GreetingVerdict::kNeedMore;
  std::size_t length = 0;  // VER, NMETHODS and the methods, for kOk
};

// VER 5, NMETHODS and that many methods from the start of `in`; the methods are not looked at.
SocksGreeting decodeGreeting(ByteView in);

// A destination as the client named it, mapped to the tunnel's address types.
struct SocksAddress {
  std::uint8_t atyp = 0;        // SOCKS5 ATYP
  std::uint8_t tunnelType = 0;  // 1 IPv4, 2 domain, 3 IPv6
  Bytes addr;                   // 4 or 16 bytes, or the name without its length byte
  std::uint16_t port = 0;
  // Dotted IPv4, IPv6 text (IPv4-mapped in dotted form), or the name as received.
  std::string host() const;
};

enum class RequestVerdict {
  kNeedMore,        // not all of the request is in yet
  kTooLong,         // it cannot fit kMaxRequestSize: refused without a reply
  kConnect,
  kUdpAssociate,
  kBadCommand,
  kBadAddressType,
};

struct SocksRequest {
  RequestVerdict verdict = RequestVerdict::kNeedMore;
  SocksAddress dest;       // for kConnect
  std::size_t length = 0;  // bytes the request took, for every verdict but kNeedMore and kTooLong
};

// The request at the start of `in`. VER and RSV are not looked at; nothing is judged before
// kMinRequestSize bytes. CONNECT waits for its whole address; UDP ASSOCIATE does too when its
// ATYP is known (the address is not used), and is complete at kMinRequestSize otherwise.
SocksRequest decodeRequest(ByteView in);

// Greeting and request as the client's bytes arrive, in reads of any size: a client that sends
// greeting, request and its first data in one write is served like one that waits for each reply.
class Socks5Decoder {
 public:
  enum class Event {
    kNeedMore,  // feed more bytes
    kGreeting,  // the greeting is complete: answer with kMethodNoAuth, then call next() again
    kRequest,   // the request is complete: request() and rest() are set
    kRefused,   // not SOCKS5, or a request too long: close without a reply
  };

  void feed(ByteView bytes);
  // What the bytes fed so far complete; kRequest and kRefused are final.
  Event next();
  const SocksRequest& request() const { return request_; }
  // Bytes that followed the request: the client's first data, for the tunnel.
  ByteView rest() const { return ByteView(buf_).subspan(pos_); }

 private:
  enum class Phase { kGreeting, kRequest, kDone, kRefused };
  Phase phase_ = Phase::kGreeting;
  Bytes buf_;
  std::size_t pos_ = 0;  // start of what the next phase decodes
  SocksRequest request_;
};

// VER, REP, RSV, ATYP 1, then the IPv4 address and port.
std::array<std::uint8_t, 10> buildReply(std::uint8_t rep, std::array<std::uint8_t, 4> addr = {},
                                        std::uint16_t port = 0);

enum class DatagramVerdict { kTooShort, kFragmented, kBadAddressType, kOk };

struct SocksDatagram {
  DatagramVerdict verdict = DatagramVerdict::kTooShort;
  std::uint8_t frag = 0;
  std::uint8_t atyp = 0;
  SocksAddress dest;
  ByteView data;  // points into the parsed datagram
};

SocksDatagram parseDatagram(ByteView dgram);

// The reply header for datagrams coming back from `host`:`port` as the client addressed them.
Bytes buildUDPHeader(std::uint8_t atyp, const std::string& host, std::uint16_t port);

}  // namespace vestral::engine
