// The server's handshake decoder sees every byte a prober sends before any authentication: it
// must never read out of bounds, and must give the same verdict whether the bytes come at once or
// in pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "wire/server_handshake.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<vestral::auth::UUID> users = {
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {{0x6f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x49, 0x78, 0x8a, 0x6b, 0x5c, 0x4d, 0x3e, 0x2f, 0x1a,
        0x0b}},
  };
  constexpr std::int64_t now = 1'800'000'000;
  const vestral::ByteView input(data, size);

  vestral::wire::HandshakeDecoder whole(users);
  const auto once = whole.decode(input, now);

  vestral::wire::HandshakeDecoder pieces(users);
  auto last = pieces.decode(input.first(0), now);
  for (std::size_t n = 1;
       n <= size && last.state == vestral::wire::HandshakeDecoder::State::kNeedMore; n += 37) {
    last = pieces.decode(input.first(n), now);
  }
  if (last.state == vestral::wire::HandshakeDecoder::State::kNeedMore)
    last = pieces.decode(input, now);
  if (last.state != once.state) std::abort();
  return 0;
}
