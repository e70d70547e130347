/*
 * Tests the masked, padded frame codec and the random pool that supplies its padding. RandomPool
 * is seeded from a random source into a fixed-size buffer and refills all of it only when used up.
 * The append functions and dataFramePieces write frames whose two-byte big-endian length is XORed
 * with a mask, and decodeFrame and decodeFrameHead read them back. walkFrames re-parses output by
 * hand, so the wire layout itself is checked, not just encoder and decoder agreement.
 */
#include "wire/frame.hpp"
#include "wire/buffer_pool.hpp"

#include <numeric>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "wire/test_random.hpp"

namespace vestral::wire {
namespace {

using testing::FailingRandom;
using testing::ScriptedRandom;
using testing::SeededRandom;

// XORed into the two length bytes only; walkFrames and frameBytes apply the same values by hand.
constexpr LengthMask kMask = {0xa5, 0x3c};

Bytes pattern(std::size_t n) {
  Bytes b(n);
  // The i/251 term shifts the sequence every 251 bytes so it does not repeat every 256, and data
  // taken from a wrong offset shows up as a mismatch.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

// The first byte picks the band and the second the length. Below 179 the length is second % 17
// (0..16); from 179 up it is second % 112 + 17 (17..128). So {200, 255} gives 31 + 17 = 48.
TEST(RandomPool, WeightedPadLenBands) {
  struct Case {
    std::uint8_t first, second;
    std::size_t want;
  };
  const Case cases[] = {
      {0, 0, 0},    {0, 16, 16},     {0, 17, 0},     {178, 255, 0},   // 255 % 17
      {179, 0, 17}, {179, 111, 128}, {255, 112, 17}, {200, 255, 48},  // 255 % 112 + 17
  };
  for (const auto& c : cases) {
    ScriptedRandom rng({c.first, c.second});
    RandomPool pool(rng);
    ASSERT_TRUE(pool.seed());
    EXPECT_EQ(pool.weightedPadLen(), c.want) << int(c.first) << "," << int(c.second);
  }
}

// The default script yields 0, 1, 2, ... and drawn counts bytes taken, so each value shows where
// in the source stream a byte came from.
TEST(RandomPool, RefillsWholeOnlyWhenExhausted) {
  ScriptedRandom rng;
  RandomPool pool(rng);
  ASSERT_TRUE(pool.seed());
  EXPECT_EQ(rng.drawn, kRandPoolSize);
  Bytes first(kRandPoolSize - 3);
  pool.fillRandPadding(first);
  EXPECT_EQ(rng.drawn, kRandPoolSize);
  // The next run straddles the refill and continues the source's stream without a gap.
  Bytes straddle(10);
  // Three bytes remain from the first fill; the refill supplies the other seven, so the next byte
  // is source byte kRandPoolSize + 7.
  pool.fillRandPadding(straddle);
  EXPECT_EQ(rng.drawn, 2 * kRandPoolSize);
  for (std::size_t i = 0; i < straddle.size(); ++i) {
    EXPECT_EQ(straddle[i], static_cast<std::uint8_t>(kRandPoolSize - 3 + i)) << i;
  }
  EXPECT_EQ(pool.fastRandByte(), static_cast<std::uint8_t>(kRandPoolSize + 7));
}

TEST(RandomPool, SeedFailureIsReturned) {
  FailingRandom rng;
  RandomPool pool(rng);
  auto st = pool.seed();
  ASSERT_FALSE(st);
  // The source's error is kept, behind a prefix naming the system random source.
  EXPECT_EQ(st.error().message(), "system random source failed: entropy source unavailable");
}

// One frame as walkFrames saw it. Padding is every byte after the data; for non-data frames that
// is the whole body after the type byte.
struct WireFrame {
  std::size_t length;  // T, unmasked
  std::uint8_t type;
  std::size_t dataLen;
  std::size_t padding;
};

// Walks frames by hand (not through the decoder) to see the bytes as the peer gets them.
std::vector<WireFrame> walkFrames(ByteView wire, Bytes* payload) {
  std::vector<WireFrame> frames;
  ByteReader r(wire);
  while (!r.empty()) {
    std::uint8_t b0 = 0, b1 = 0, type = 0;
    std::uint16_t dataLen = 0;
    // Read failures are non-fatal, so a broken frame is reported and the walk goes on with what
    // remains.
    EXPECT_TRUE(r.u8(b0) && r.u8(b1) && r.u8(type));
    const std::size_t t = static_cast<std::size_t>((b0 ^ kMask[0]) << 8 | (b1 ^ kMask[1]));
    if (type != FrameData) {
      EXPECT_TRUE(r.skip(t - 1));
      frames.push_back({t, type, 0, t - 1});
      continue;
    }
    ByteView data;
    // T covers type, two-byte data length, data and padding, so padding is T - 3 - dataLen. For
    // the "hi" frame below, 10 - 3 - 2 = 5.
    EXPECT_TRUE(r.u16(dataLen) && r.bytes(dataLen, data) && r.skip(t - 3 - dataLen));
    payload->insert(payload->end(), data.begin(), data.end());
    frames.push_back({t, type, dataLen, t - 3 - dataLen});
  }
  return frames;
}

TEST(FrameCodec, DataFramesCutAtMaxPayload) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunks;
  };
  // Empty input writes no frame at all. The 528 in the last case is 256 KiB less four full
  // payloads.
  const Case cases[] = {
      {0, {}},
      {1, {1}},
      {maxFramePayload, {maxFramePayload}},
      {maxFramePayload + 1, {maxFramePayload, 1}},
      {256 * 1024, {maxFramePayload, maxFramePayload, maxFramePayload, maxFramePayload, 528}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Seeding each case with its size varies the padding drawn between cases.
    SeededRandom rng(c.size);
    RandomPool pool(rng);
    ASSERT_TRUE(pool.seed());
    const Bytes data = pattern(c.size);
    Bytes wire;
    appendDataFrames(wire, data, kMask, pool);
    // maxDataFramesSize is an upper bound, not the exact size, because padding is random.
    EXPECT_LE(wire.size(), maxDataFramesSize(c.size));
    Bytes payload;
    const auto frames = walkFrames(wire, &payload);
    ASSERT_EQ(frames.size(), c.chunks.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].type, FrameData);
      EXPECT_EQ(frames[i].dataLen, c.chunks[i]);
      EXPECT_LE(frames[i].padding, framePadMax);
      EXPECT_LE(frames[i].length, maxFrameSize);
    }
    EXPECT_EQ(payload, data);
  }
}

TEST(FrameCodec, PiecesAreTheBatchBytesWithTheDataUncopied) {
  for (const std::size_t size : {std::size_t{1}, maxFramePayload, maxFramePayload + 1, std::size_t{256 * 1024}}) {
    SCOPED_TRACE(size);
    const Bytes data = pattern(size);
    SeededRandom rngA(size), rngB(size);
    RandomPool poolA(rngA), poolB(rngB);
    ASSERT_TRUE(poolA.seed());
    ASSERT_TRUE(poolB.seed());
    Bytes batch;
    appendDataFrames(batch, data, kMask, poolA);
    Bytes bits;
    std::vector<ByteView> pieces;
    // Same seed as poolA, so the pieces must join to exactly the batch bytes. Counting piece bytes
    // that lie inside data's own range shows the payload is referenced in place, not copied.
    dataFramePieces(data, kMask, poolB, bits, pieces);
    Bytes joined;
    std::size_t fromData = 0;
    for (const auto& p : pieces) {
      joined.insert(joined.end(), p.begin(), p.end());
      if (p.data() >= data.data() && p.data() < data.data() + data.size()) fromData += p.size();
    }
    EXPECT_EQ(joined, batch);
    EXPECT_EQ(fromData, size);
    // Both draw the same padding, so later frames stay the same too.
    EXPECT_EQ(poolA.fastRandByte(), poolB.fastRandByte());
  }
}

TEST(FrameCodec, HeadDecodingAgreesWithWholeFrames) {
  // A frame's head (length and up to three body bytes) is judged as the whole frame would be.
  const Bytes frames[] = {
      {0x00, 0x00},                                // length 0
      {0x00, 0x02, FrameData, 0},                  // data frame too short
      {0x00, 0x0a, FrameData, 0, 8, 1, 2, 3, 4, 5, 6, 7},  // data beyond the frame
      {0x00, 0x06, FrameData, 0, 2, 'h', 'i', 0xee},       // 2 data bytes, 1 of padding
      {0x00, 0x01, FramePadding},
      {0x00, 0x04, FrameKeepalive, 1, 2, 3},
  };
  for (const auto& plain : frames) {
    Bytes wire = plain;
    // The table is written unmasked; masking the two length bytes turns it into wire form.
    wire[0] ^= kMask[0];
    wire[1] ^= kMask[1];
    SCOPED_TRACE(::testing::PrintToString(plain));
    // T is read from the unmasked table bytes. The head gets the two length bytes plus min(T, 3)
    // body bytes; for the 'hi' frame that is 2 + 3, then dataLen 2 and trailing 1 sum to 8.
    const std::size_t t = (std::size_t{plain[0]} << 8) | plain[1];
    auto whole = decodeFrame(wire, kMask);
    auto head = decodeFrameHead(ByteView(wire).first(kFrameLenBytes + std::min<std::size_t>(t, 3)), kMask);
    ASSERT_EQ(whole.has_value(), head.has_value());
    if (!whole) {
      EXPECT_EQ(head.error().message(), whole.error().message());
      continue;
    }
    EXPECT_EQ(head->type, whole->frame.type);
    EXPECT_EQ(head->dataLen, whole->frame.payload.size());
    EXPECT_EQ(kFrameLenBytes + std::min<std::size_t>(t, 3) + head->dataLen + head->trailing, whole->consumed);
  }
}

TEST(FrameCodec, PaddingFollowsTheWeightedBands) {
  SeededRandom rng(42);
  RandomPool pool(rng);
  ASSERT_TRUE(pool.seed());
  Bytes wire;
  const Bytes data = pattern(10);
  // 4000 data frames of 10 bytes each, so the padding distribution is sampled 4000 times.
  for (int i = 0; i < 4000; ++i) appendDataFrame(wire, data, kMask, pool);
  Bytes payload;
  std::size_t small = 0;
  std::set<std::size_t> seen;
  for (const auto& f : walkFrames(wire, &payload)) {
    EXPECT_LE(f.padding, framePadMax);
    // Padding of 16 or less is exactly the low band, which the first random byte picks for 179 of
    // its 256 values.
    small += f.padding <= 16 ? 1 : 0;
    seen.insert(f.padding);
  }
  EXPECT_EQ(seen.size(), 129u);             // every length 0..128 occurs
  EXPECT_NEAR(small / 4000.0, 0.70, 0.05);  // 179 of 256
}

TEST(FrameCodec, LengthIsMaskedAndNothingElse) {
  // First byte 0 picks the low band; 5 % 17 = 5.
  ScriptedRandom rng({0, 5});  // padding length 5
  RandomPool pool(rng);
  ASSERT_TRUE(pool.seed());
  Bytes wire;
  appendDataFrame(wire, Bytes{'h', 'i'}, kMask, pool);
  // T = 2 + 5 + 3 = 10
  ASSERT_EQ(wire.size(), 12u);
  EXPECT_EQ(wire[0], 0x00 ^ kMask[0]);
  EXPECT_EQ(wire[1], 0x0a ^ kMask[1]);
  // After the length, type 0, the big-endian data length 2 and the data go out unmasked; the
  // padding bytes after them are not checked.
  EXPECT_EQ(Bytes(wire.begin() + 2, wire.begin() + 7), (Bytes{0, 0, 2, 'h', 'i'}));
}

TEST(FrameCodec, NoiseFrameTooLarge) {
  SeededRandom rng;
  RandomPool pool(rng);
  ASSERT_TRUE(pool.seed());
  Bytes wire;
  auto st = appendFrame(wire, FramePadding, Bytes(maxFrameSize), kMask, pool);
  ASSERT_FALSE(st);
  const std::string text = st.error().message();
  ASSERT_TRUE(text.starts_with("frame too large: ")) << text;
  // 17 is the length of "frame too large: ", so what follows is the rejected T.
  const auto t = std::stoul(text.substr(17));
  EXPECT_GE(t, maxFrameSize + 1);  // data, type byte and the padding drawn
  EXPECT_LE(t, maxFrameSize + 1 + framePadMax);
  // A rejected frame leaves the output untouched, and the pool still serves the next call.
  EXPECT_TRUE(wire.empty());
  ASSERT_TRUE(appendFrame(wire, FramePadding, Bytes(32), kMask, pool));
  Bytes payload;
  const auto frames = walkFrames(wire, &payload);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, FramePadding);
  // At least the 32-byte body plus the type byte; padding may add more.
  EXPECT_GE(frames[0].length, 33u);
}

// Writes a masked T followed by the body, whose first byte is the type. T need not match the body,
// which lets the table build inconsistent frames. In "data beyond frame", data length 8 + 3 = 11
// exceeds T = 10.
Bytes frameBytes(std::size_t t, Bytes body) {
  Bytes out;
  ByteWriter w(out);
  w.u16(static_cast<std::uint16_t>(t ^ (kMask[0] << 8 | kMask[1])));
  w.bytes(body);
  return out;
}

TEST(FrameCodec, DecodeTable) {
  struct Case {
    const char* name;
    Bytes wire;
    std::string error;  // empty: decodes
    std::uint8_t type = 0;
    Bytes payload = {};
  };
  // Data frames need T of at least 3 for the type and length bytes. An unknown type such as 0xff
  // still decodes.
  const std::vector<Case> cases = {
      {"zero length", frameBytes(0, {}), "invalid frame length: 0"},
      {"data T=1", frameBytes(1, {0}), "data frame too short"},
      {"data T=2", frameBytes(2, {0, 0}), "data frame too short"},
      {"data beyond frame", frameBytes(10, {0, 0, 8, 1, 2, 3, 4, 5, 6, 7}),
       "data length exceeds frame: 11 > 10"},
      {"empty data", frameBytes(3, {0, 0, 0}), ""},
      {"data with padding", frameBytes(8, {0, 0, 2, 'o', 'k', 9, 9, 9}), "", FrameData, {'o', 'k'}},
      {"padding one byte", frameBytes(1, {1}), "", FramePadding},
      {"keepalive", frameBytes(4, {2, 0, 0, 99}), "", FrameKeepalive},
      {"unknown type", frameBytes(2, {0xff, 0}), "", 0xff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every proper prefix asks for more bytes (once the length is known to be non-zero): first
    // the length prefix, then the whole frame.
    for (std::size_t n = 0; n < c.wire.size(); ++n) {
      auto partial = decodeFrame(ByteView(c.wire).first(n), kMask);
      // Errors on a prefix are allowed; only a successful partial result must ask for more bytes
      // and consume none.
      if (partial) {
        EXPECT_EQ(partial->consumed, 0u);
        EXPECT_EQ(partial->needed, n < kFrameLenBytes ? kFrameLenBytes : c.wire.size());
      }
    }
    auto d = decodeFrame(c.wire, kMask);
    if (!c.error.empty()) {
      ASSERT_FALSE(d.has_value());
      EXPECT_EQ(d.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(d->consumed, c.wire.size());
    EXPECT_EQ(d->frame.type, c.type);
    EXPECT_EQ(Bytes(d->frame.payload.begin(), d->frame.payload.end()), c.payload);
  }
}

}  // namespace
}  // namespace vestral::wire

namespace vestral::wire {
namespace {

TEST(BufferPool, ReusesBuffersAndDropsOversizedOnes) {
  // The test shows buffers handed out with at least 1024 bytes of capacity, at most two kept idle,
  // and a buffer reserved to 8192 not kept.
  BufferPool pool(1024, 2, 4096);
  const std::uint8_t* first = nullptr;
  {
    auto lease = pool.acquire();
    EXPECT_GE(lease.buf().capacity(), 1024u);
    first = lease.buf().data();
  }
  EXPECT_EQ(pool.idle(), 1u);
  {
    auto a = pool.acquire();
    EXPECT_EQ(a.buf().data(), first);  // the same memory comes back
    auto b = pool.acquire();
    auto c = pool.acquire();
    EXPECT_EQ(pool.idle(), 0u);
  }
  // Three leases ended but only two buffers were kept.
  EXPECT_EQ(pool.idle(), 2u);  // never more than maxIdle wait
  {
    auto big = pool.acquire();
    big.buf().reserve(8192);  // grown by an unusual write: freed, not kept
    // The moved-from lease is empty, so only moved gives the buffer back once. That grown buffer
    // is dropped, leaving the one buffer that stayed idle.
    auto moved = std::move(big);
    EXPECT_FALSE(big);
  }
  EXPECT_EQ(pool.idle(), 1u);
}

}  // namespace
}  // namespace vestral::wire
