// Frame decoding over arbitrary bytes, and encode → decode of arbitrary data.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "wire/frame.hpp"

namespace {

using namespace vestral;
using namespace vestral::wire;

// Gives a fixed byte sequence from its start value, each byte being the last one times 33 plus 7,
// mod 256: from 0 it yields 7, 238, 181. fill never fails.
class CounterRandom final : public RandomSource {
 public:
  explicit CounterRandom(std::uint8_t start) : next_(start) {}
  Status fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_ = static_cast<std::uint8_t>(next_ * 33 + 7);
    return {};
  }

 private:
  std::uint8_t next_;
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

// The first two bytes form the length mask, the third seeds the random source, and the remaining
// bytes are the data.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const LengthMask mask = {data[0], data[1]};
  const std::uint8_t seed = data[2];
  ByteView input(data + 3, size - 3);

  // Decode the input as a received stream, frame after frame, as readFrame does.
  ByteView rest = input;
  // Decoding stops on an error or on zero consumed, meaning more bytes would be needed.
  while (!rest.empty()) {
    auto d = decodeFrame(rest, mask);
    if (!d || d->consumed == 0) break;
    check(d->consumed >= 3 && d->consumed <= rest.size());
    const ByteView frame = rest.first(d->consumed);
    // A data frame's payload lies inside its frame, at least five bytes in; any other frame
    // decodes with no payload.
    if (d->frame.type == FrameData) {
      check(d->frame.payload.data() >= frame.data() + 5);
      check(d->frame.payload.data() + d->frame.payload.size() <= frame.data() + frame.size());
    } else {
      check(d->frame.payload.empty());
    }
    rest = rest.subspan(d->consumed);
  }

  // Whatever the data, its frames decode back to it.
  CounterRandom rng(seed);
  RandomPool pool(rng);
  if (!pool.seed()) return 0;
  Bytes wire;
  appendDataFrames(wire, input, mask, pool);
  check(wire.size() <= maxDataFramesSize(input.size()));
  // The padding frame adds nothing to the decoded bytes, because non-data frames decode empty, so
  // the concatenated payloads must still equal the input.
  if (appendFrame(wire, FramePadding, input.first(std::min<std::size_t>(input.size(), 256)), mask,
                  pool)) {
    Bytes back;
    ByteView w(wire);
    while (!w.empty()) {
      auto d = decodeFrame(w, mask);
      check(d.has_value() && d->consumed > 0);
      back.insert(back.end(), d->frame.payload.begin(), d->frame.payload.end());
      w = w.subspan(d->consumed);
    }
    // The memcmp is skipped for empty input, where the data pointer may be null.
    check(back.size() == input.size() &&
          (input.empty() || std::memcmp(back.data(), input.data(), input.size()) == 0));
  }
  return 0;
}
