// The SOCKS5 greeting/request decoder over arbitrary bytes in reads of any size, checked against
// one decode of the whole input; and the UDP datagram header read back through its builder.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "engine/socks5.hpp"

namespace {

using namespace vestral;
using namespace vestral::engine;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Outcome {
  Socks5Decoder::Event last = Socks5Decoder::Event::kNeedMore;
  int greetings = 0;
  SocksRequest request;
  Bytes rest;
};

// Feeds `input` in pieces of `step` bytes, stepping the decoder after every piece as the handler
// does.
Outcome decodeInSteps(ByteView input, std::size_t step) {
  Socks5Decoder d;
  Outcome o;
  std::size_t fed = 0;
  for (;;) {
    Socks5Decoder::Event e = d.next();
    while (e == Socks5Decoder::Event::kGreeting) {
      ++o.greetings;
      e = d.next();
    }
    o.last = e;
    if (e != Socks5Decoder::Event::kNeedMore || fed == input.size()) break;
    const std::size_t n = std::min(step, input.size() - fed);
    d.feed(input.subspan(fed, n));
    fed += n;
  }
  if (o.last == Socks5Decoder::Event::kRequest) {
    o.request = d.request();
    o.rest.assign(d.rest().begin(), d.rest().end());
    check(d.next() == Socks5Decoder::Event::kRequest);
  }
  return o;
}

void checkDecoder(ByteView input, std::size_t step) {
  const Outcome whole = decodeInSteps(input, input.size() ? input.size() : 1);
  const Outcome pieces = decodeInSteps(input, step);
  check(whole.last == pieces.last);
  check(whole.greetings == pieces.greetings);
  check(whole.greetings <= 1);
  if (whole.last != Socks5Decoder::Event::kRequest) return;
  check(whole.greetings == 1);
  const SocksGreeting g = decodeGreeting(input);
  check(g.verdict == GreetingVerdict::kOk);
  const SocksRequest& r = whole.request;
  check(r.verdict == pieces.request.verdict && r.length == pieces.request.length);
  check(r.length >= kMinRequestSize && r.length <= kMaxRequestSize);
  // Greeting, request and what follows account for every byte, in order; a piecewise decode
  // keeps exactly the bytes fed after the request.
  check(g.length + r.length + whole.rest.size() == input.size());
  check(std::equal(whole.rest.begin(), whole.rest.end(), input.begin() + static_cast<std::ptrdiff_t>(g.length + r.length)));
  check(pieces.rest.size() <= whole.rest.size());
  check(std::equal(pieces.rest.begin(), pieces.rest.end(), whole.rest.begin()));
  if (r.verdict == RequestVerdict::kConnect) {
    const SocksAddress& a = r.dest;
    const std::size_t want = a.tunnelType == 1 ? 4 : a.tunnelType == 3 ? 16 : a.addr.size();
    check(a.tunnelType >= 1 && a.tunnelType <= 3 && a.addr.size() == want);
    check(r.length == 4 + (a.tunnelType == 2 ? 1 : 0) + a.addr.size() + 2);
    const std::string host = a.host();
    check(a.tunnelType != 2 || host.size() == a.addr.size());
  }
}

// A datagram that parses comes back byte for byte (RSV aside) from the header built from its
// destination's host text and port.
void checkDatagram(ByteView dgram) {
  const SocksDatagram d = parseDatagram(dgram);
  if (d.verdict != DatagramVerdict::kOk) return;
  const Bytes header = buildUDPHeader(d.atyp, d.dest.host(), d.dest.port);
  check(header.size() + d.data.size() == dgram.size());
  check(std::equal(header.begin() + 2, header.end(), dgram.begin() + 2));
  check(d.data.data() == dgram.data() + header.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte chooses the size of the reads: 1..128 bytes; its top bit also runs the input
  // as a datagram.
  const std::size_t step = static_cast<std::size_t>(data[0] & 0x7f) + 1;
  const ByteView input(data + 1, size - 1);
  checkDecoder(input, step);
  if (data[0] & 0x80) checkDatagram(input);
  return 0;
}
