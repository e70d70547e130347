#include "wire/obfs_conn.hpp"

#include <array>
#include <string>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "net/loop.hpp"
#include "wire/test_random.hpp"
#include "support/coro.hpp"
#include "support/loopback.hpp"
#include "support/recording_conn.hpp"

namespace vestral::wire {
namespace {

using namespace std::chrono_literals;
using net::runBlocking;
using net::sleepFor;
using testing::FailingRandom;
using testing::SeededRandom;
using vestral::testing::RecordingConn;
using vestral::testing::tcpPair;

// Every connection and the mask helper use this UUID and salt, so hand-built frames share the
// connection's frame key.
constexpr auth::UUID kUuid{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
const Bytes kSalt(saltLen, 0x42);

LengthMask maskFor() {
  // Frame lengths are masked with the first two bytes of the key derived under the frame label,
  // high byte first.
  auto key = deriveKey(kUuid, kSalt, kFrameLabel);
  return {(*key)[0], (*key)[1]};
}

// t is passed apart from the body so a test can write a length that disagrees with the bytes that
// follow it.
Bytes frameBytes(std::size_t t, Bytes body) {
  const LengthMask m = maskFor();
  Bytes out;
  ByteWriter w(out);
  // Big-endian length XOR the mask; e.g. with mask bytes 0x12, 0x34 a length of 10 goes out as
  // 0x123E.
  w.u16(static_cast<std::uint16_t>(t ^ (m[0] << 8 | m[1])));
  w.bytes(body);
  return out;
}

Bytes dataFrame(ByteView data, std::size_t padding = 0) {
  // Body is the type, a two-byte big-endian data length, the data and then padding; e.g. three
  // data bytes with padding 4 give T = 10 and a 12-byte frame.
  Bytes body = {FrameData, static_cast<std::uint8_t>(data.size() >> 8),
                static_cast<std::uint8_t>(data.size())};
  body.insert(body.end(), data.begin(), data.end());
  body.insert(body.end(), padding, 0xee);
  return frameBytes(body.size(), body);
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Noise far enough away not to show up unless a test asks for it.
ObfsOptions quiet(RandomSource& rng) {
  ObfsOptions o;
  o.rng = &rng;
  // Both bounds an hour away keep noise frames out of recorded writes for the life of any test.
  o.noiseMinDelay = o.noiseMaxDelay = std::chrono::hours(1);
  return o;
}

// Reads from a raw carrier until `n` bytes have arrived or it fails.
asio::awaitable<Bytes> readRaw(net::Conn& c, std::size_t n) {
  Bytes out(n);
  std::size_t got = 0;
  while (got < n) {
    // Each read continues where the last stopped; a failed read ends the loop with what arrived,
    // so a short result means the carrier failed or ended.
    auto r = co_await c.read(std::span(out).subspan(got));
    if (!r.ok()) break;
    got += r.n;
  }
  out.resize(got);
  co_return out;
}

// Decodes every frame of `wire`; the non-data ones are returned by type, the data appended.
std::vector<std::pair<std::uint8_t, std::size_t>> decodeAll(ByteView wire, Bytes& data) {
  std::vector<std::pair<std::uint8_t, std::size_t>> frames;
  while (!wire.empty()) {
    auto d = decodeFrame(wire, maskFor());
    // A failed decode or one that consumes nothing would loop forever, so either fails the test
    // and stops decoding.
    EXPECT_TRUE(d && d->consumed > 0);
    if (!d || d->consumed == 0) break;
    data.insert(data.end(), d->frame.payload.begin(), d->frame.payload.end());
    // Data frames report their payload size; other frames report T, the frame size minus its
    // two-byte length.
    frames.emplace_back(d->frame.type,
                        d->frame.type == FrameData ? d->frame.payload.size() : d->consumed - 2);
    wire = wire.subspan(d->consumed);
  }
  return frames;
}

// A carrier that takes a write's pieces as they are (as TLS does), recording each call joined.
class GatheringConn final : public net::Conn, public net::GatherWriter {
 public:
  explicit GatheringConn(std::shared_ptr<RecordingConn> rec) : rec_(std::move(rec)) {}
  asio::any_io_executor executor() const override { return rec_->executor(); }
  asio::awaitable<net::IoResult> read(std::span<std::uint8_t> buf) override { return rec_->read(buf); }
  // Counts single-buffer writes; the write-cutting test expects none, since the connection should
  // use writev whenever the carrier offers it.
  asio::awaitable<net::IoResult> write(std::span<const std::uint8_t> buf) override {
    ++plainWrites;
    return rec_->write(buf);
  }
  asio::awaitable<net::IoResult> writev(std::span<const ByteView> pieces) override {
    // Joining the pieces records a gathered write exactly as a single-buffer write would be
    // recorded, so both runs check the same bytes.
    Bytes joined;
    for (const auto& p : pieces) joined.insert(joined.end(), p.begin(), p.end());
    co_return co_await rec_->write(joined);
  }
  std::optional<Error> close() override { return rec_->close(); }
  net::Addr localAddr() const override { return rec_->localAddr(); }
  net::Addr remoteAddr() const override { return rec_->remoteAddr(); }
  void setReadDeadline(net::Deadline at) override { rec_->setReadDeadline(at); }
  void setWriteDeadline(net::Deadline at) override { rec_->setWriteDeadline(at); }
  int plainWrites = 0;

 private:
  std::shared_ptr<RecordingConn> rec_;
};

TEST(ObfsConn, WritesCutIntoFramesInOneCarrierWrite) {
  for (const bool gathering : {false, true}) {
    SCOPED_TRACE(gathering ? "carrier takes pieces" : "carrier takes one buffer");
    runBlocking([gathering]() -> asio::awaitable<void> {
      // a is the carrier under the connection being tested; b is the raw peer that sees the
      // carrier bytes.
      auto [a, b] = co_await tcpPair();
      auto rec = std::make_shared<RecordingConn>(a);
      auto gatherer = std::make_shared<GatheringConn>(rec);
      SeededRandom rng;
      auto conn = gathering ? NewObfsConn(gatherer, kUuid, kSalt, quiet(rng))
                            : NewObfsConn(rec, kUuid, kSalt, quiet(rng));
      CO_ASSERT_TRUE(conn.has_value());
      struct Case {
        std::size_t size;
        std::vector<std::size_t> chunks;
      };
      // Each frame holds at most 65404 data bytes, so 65405 splits as 65404 + 1, and 262144 as
      // four full frames plus 262144 − 4 × 65404 = 528; a zero-byte write produces no frame.
      const Case cases[] = {
          {0, {}},
          {1, {1}},
          {65405, {65404, 1}},
          {256 * 1024, {65404, 65404, 65404, 65404, 528}},
      };
      for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        rec->writes.clear();
        Bytes data(c.size);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 253);
        auto w = co_await (*conn)->write(data);
        EXPECT_TRUE(w.ok());
        EXPECT_EQ(w.n, c.size);
        if (c.size == 0) {
          EXPECT_TRUE(rec->writes.empty());
          continue;
        }
        // However many frames a write needs, they all leave in one carrier write.
        CO_ASSERT_TRUE(rec->writes.size() == 1u);
        Bytes got;
        const auto frames = decodeAll(rec->writes[0], got);
        CO_ASSERT_TRUE(frames.size() == c.chunks.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
          EXPECT_EQ(frames[i].first, FrameData);
          EXPECT_EQ(frames[i].second, c.chunks[i]);
        }
        EXPECT_EQ(got, data);
        // The peer receives exactly those bytes.
        EXPECT_EQ(co_await readRaw(*b, rec->writes[0].size()), rec->writes[0]);
      }
      EXPECT_EQ(gatherer->plainWrites, 0);
    }());
  }
}

TEST(ObfsConn, RoundTripBetweenTwoEnds) {
  runBlocking([]() -> asio::awaitable<void> {
    auto [a, b] = co_await tcpPair();
    SeededRandom rngA(1), rngB(2);
    // Short noise on both sides: noise frames must never split or corrupt the data.
    ObfsOptions oa{&rngA, 1ms, 3ms, {}}, ob{&rngB, 1ms, 3ms, {}};
    auto client = NewObfsConn(a, kUuid, kSalt, std::move(oa));
    auto server = NewObfsConn(b, kUuid, kSalt, std::move(ob));
    CO_ASSERT_TRUE(client && server);
    // 700 KiB goes out as seven 100 KiB writes with pauses, so noise frames fall between data
    // frames rather than only before or after.
    Bytes data(700 * 1024);
    SeededRandom(9).fill(data);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        // Its own copy: the writer's last sleep may outlast this test body.
        [c = *client, data]() -> asio::awaitable<void> {
          for (std::size_t off = 0; off < data.size(); off += 100 * 1024) {
            const auto n = std::min<std::size_t>(100 * 1024, data.size() - off);
            EXPECT_TRUE((co_await c->write(ByteView(data).subspan(off, n))).ok());
            co_await sleepFor(2ms);
          }
        },
        asio::detached);
    Bytes got;
    // A 3000-byte buffer forces many partial reads that cross frame boundaries.
    std::array<std::uint8_t, 3000> buf{};
    while (got.size() < data.size()) {
      auto r = co_await (*server)->read(buf);
      CO_ASSERT_TRUE(r.ok());
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    }
    EXPECT_EQ(got, data);
    (*client)->close();
    (*server)->close();
  }());
}

TEST(ObfsConn, ReadSkipsOtherFramesAndKeepsTheRestOfAPayload) {
  runBlocking([]() -> asio::awaitable<void> {
    auto [a, b] = co_await tcpPair();
    SeededRandom rng;
    auto conn = NewObfsConn(a, kUuid, kSalt, quiet(rng));
    CO_ASSERT_TRUE(conn.has_value());
    Bytes hundred(100);
    for (std::size_t i = 0; i < hundred.size(); ++i) hundred[i] = static_cast<std::uint8_t>(i + 1);
    // A padding frame, a keepalive and an unknown type 0x80 precede the data and must be skipped;
    // the data frames carry padding the reader must drop.
    const Bytes wire = concat({
        frameBytes(1, {FramePadding}),
        frameBytes(3, {FrameKeepalive, 7, 7}),
        frameBytes(1, {0x80}),
        dataFrame(hundred, 17),
        dataFrame(Bytes{}),
        dataFrame(Bytes{'n', 'e', 'x', 't'}, 128),
    });
    co_await b->write(wire);
    std::array<std::uint8_t, 1> one{};
    auto r = co_await (*conn)->read(one);
    // One-byte reads take the first data frame's payload a byte at a time, keeping the rest for
    // later reads.
    EXPECT_TRUE(r.ok() && r.n == 1 && one[0] == 1);
    r = co_await (*conn)->read(one);
    EXPECT_TRUE(r.ok() && r.n == 1 && one[0] == 2);
    // A larger buffer gets only the rest of this frame, not the next one.
    std::array<std::uint8_t, 1000> big{};
    r = co_await (*conn)->read(big);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(Bytes(big.begin(), big.begin() + static_cast<std::ptrdiff_t>(r.n)),
              Bytes(hundred.begin() + 2, hundred.end()));
    // An empty data frame reads as zero bytes without error.
    r = co_await (*conn)->read(big);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.n, 0u);
    r = co_await (*conn)->read(big);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(std::string(big.begin(), big.begin() + static_cast<std::ptrdiff_t>(r.n)), "next");
  }());
}

TEST(ObfsConn, ReadErrors) {
  struct Case {
    const char* name;
    Bytes wire;
    bool closeAfter;
    std::string error;
  };
  // In "data beyond frame" the three header bytes plus a declared data length of 8 make 11, one
  // more than T = 10; the cut cases close the peer inside the length or inside the body.
  const std::vector<Case> cases = {
      {"zero length", frameBytes(0, {}), false, "invalid frame length: 0"},
      {"data T=2", frameBytes(2, {0, 0}), false, "data frame too short"},
      {"data beyond frame", frameBytes(10, {0, 0, 8, 1, 2, 3, 4, 5, 6, 7}), false,
       "data length exceeds frame: 11 > 10"},
      {"cut inside length", Bytes{1}, true, "unexpected EOF"},
      {"cut inside body", frameBytes(10, {0, 0, 1}), true, "unexpected EOF"},
      {"end between frames", dataFrame(Bytes{'x'}), true, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runBlocking([&c]() -> asio::awaitable<void> {
      auto [a, b] = co_await tcpPair();
      SeededRandom rng;
      auto conn = NewObfsConn(a, kUuid, kSalt, quiet(rng));
      CO_ASSERT_TRUE(conn.has_value());
      co_await b->write(c.wire);
      if (c.closeAfter) b->close();
      std::array<std::uint8_t, 64> buf{};
      auto r = co_await (*conn)->read(buf);
      // For the clean-end case the frame's byte is delivered first and only the next read reports
      // end of stream.
      if (c.error == "EOF") {  // the data frame first, then a clean end
        EXPECT_TRUE(r.ok() && r.n == 1);
        r = co_await (*conn)->read(buf);
        CO_ASSERT_TRUE(r.err.has_value());
        EXPECT_TRUE(r.err->isEndOfStream());
        co_return;
      }
      // Malformed or cut input yields a real error with no bytes, never one mistaken for end of
      // stream.
      CO_ASSERT_TRUE(r.err.has_value());
      EXPECT_EQ(r.n, 0u);
      EXPECT_EQ(r.err->message(), c.error);
      EXPECT_FALSE(r.err->isEndOfStream());
    }());
  }
}

TEST(ObfsConn, InitialBytesComeBeforeTheCarrier) {
  runBlocking([]() -> asio::awaitable<void> {
    auto [a, b] = co_await tcpPair();
    SeededRandom rng;
    const Bytes wire = concat({dataFrame(Bytes{'a', 'b', 'c'}, 4), dataFrame(Bytes{'d', 'e'})});
    // The caller's response read already took the first frame and 4 bytes of the second.
    const std::size_t split = dataFrame(Bytes{'a', 'b', 'c'}, 4).size() + 4;
    ObfsOptions o = quiet(rng);
    o.initialBytes.assign(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(split));
    auto conn = NewObfsConn(a, kUuid, kSalt, std::move(o));
    CO_ASSERT_TRUE(conn.has_value());
    co_await b->write(ByteView(wire).subspan(split));
    std::array<std::uint8_t, 16> buf{};
    auto r = co_await (*conn)->read(buf);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n)), "abc");
    r = co_await (*conn)->read(buf);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n)), "de");
  }());
}

// Frames whose bytes are all at hand come out of one read, other frames skipped on the way; the
// read stops where the ready bytes end, and the end-of-data frame comes after the data before it.
TEST(ObfsConn, OneReadTakesEveryFrameAlreadyAtHand) {
  runBlocking([]() -> asio::awaitable<void> {
    auto [a, b] = co_await tcpPair();
    SeededRandom rng;
    ObfsOptions o = quiet(rng);
    // A padding frame and an empty data frame sit between the two data frames, and an end-of-data
    // frame with T = 1 closes the input.
    o.initialBytes = concat({dataFrame(Bytes{'a', 'b', 'c'}, 4), frameBytes(1, {FramePadding}),
                             dataFrame(Bytes{}), dataFrame(Bytes{'d', 'e'}, 9),
                             frameBytes(1, {kFrameEndOfData})});
    auto conn = NewObfsConn(a, kUuid, kSalt, std::move(o));
    CO_ASSERT_TRUE(conn.has_value());
    std::array<std::uint8_t, 16> buf{};
    auto r = co_await (*conn)->read(buf);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n)), "abcde");
    r = co_await (*conn)->read(buf);
    // End-of-data shows only on the read after the data that came before it.
    EXPECT_TRUE(r.err && r.err->isEndOfStream());
    // A buffer smaller than what is at hand takes what fits; the rest waits for the next read.
    SeededRandom rng2;
    ObfsOptions o2 = quiet(rng2);
    o2.initialBytes = concat({dataFrame(Bytes{'f', 'g'}), dataFrame(Bytes{'h', 'i', 'j'}, 3)});
    // b serves only as a carrier here; all of conn2's input is its initial bytes.
    auto conn2 = NewObfsConn(b, kUuid, kSalt, std::move(o2));
    CO_ASSERT_TRUE(conn2.has_value());
    std::array<std::uint8_t, 4> small{};
    r = co_await (*conn2)->read(small);
    // Four bytes take "fg" and then "hi" from the next frame; "j" stays for the following read.
    EXPECT_EQ(std::string(small.begin(), small.begin() + static_cast<std::ptrdiff_t>(r.n)), "fghi");
    r = co_await (*conn2)->read(small);
    EXPECT_EQ(std::string(small.begin(), small.begin() + static_cast<std::ptrdiff_t>(r.n)), "j");
  }());
}

TEST(ObfsConn, NoiseOnIdleConnectionStopsAtClose) {
  runBlocking([]() -> asio::awaitable<void> {
    auto [a, b] = co_await tcpPair();
    auto rec = std::make_shared<RecordingConn>(a);
    SeededRandom rng;
    // Noise every 5..15 ms on a connection that never writes data.
    auto conn = NewObfsConn(rec, kUuid, kSalt, ObfsOptions{&rng, 5ms, 15ms, {}});
    CO_ASSERT_TRUE(conn.has_value());
    // Waits up to about two seconds for three noise writes to be recorded.
    for (int i = 0; i < 200 && rec->writes.size() < 3; ++i) co_await sleepFor(10ms);
    CO_ASSERT_TRUE(rec->writes.size() >= 3u);
    for (const auto& w : rec->writes) {
      Bytes data;
      const auto frames = decodeAll(w, data);
      // Each idle noise write is a single padding frame that adds no data bytes.
      CO_ASSERT_TRUE(frames.size() == 1u);
      EXPECT_EQ(frames[0].first, FramePadding);
      EXPECT_GE(frames[0].second, 33u);  // T = 1 + 32..256 + padding
      EXPECT_LE(frames[0].second, 385u);
      EXPECT_TRUE(data.empty());
    }
    // The first close reports no error and stops the noise; 100 ms later no write has been added.
    EXPECT_FALSE((*conn)->close().has_value());
    const auto writesAtClose = rec->writes.size();
    co_await sleepFor(100ms);
    EXPECT_EQ(rec->writes.size(), writesAtClose);
    // Every further close reaches the carrier and reports what it says.
    auto again = (*conn)->close();
    EXPECT_TRUE(again && again->isClosed());
    // Both closes reached the carrier through the recorder.
    EXPECT_EQ(rec->closes, 2);
  }());
}

TEST(ObfsConn, NoiseEndsAfterAFailedWrite) {
  runBlocking([]() -> asio::awaitable<void> {
    auto [a, b] = co_await tcpPair();
    auto rec = std::make_shared<RecordingConn>(a);
    SeededRandom rng;
    auto conn = NewObfsConn(rec, kUuid, kSalt, ObfsOptions{&rng, 5ms, 10ms, {}});
    CO_ASSERT_TRUE(conn.has_value());
    // The carrier fails underneath, so the first noise write fails.
    a->close();  // broken underneath, not through the frame stream
    for (int i = 0; i < 200 && rec->writes.empty(); ++i) co_await sleepFor(10ms);
    // Exactly one write was attempted; after a failure the noise stops instead of retrying each
    // turn.
    CO_ASSERT_TRUE(rec->writes.size() == 1u);
    co_await sleepFor(100ms);  // many more turns would have passed
    EXPECT_EQ(rec->writes.size(), 1u);
  }());
}

TEST(ObfsConn, NoiseSkipsItsTurnWhileAWriteIsUnderWay) {
  runBlocking([]() -> asio::awaitable<void> {
    auto [a, b] = co_await tcpPair();
    auto rec = std::make_shared<RecordingConn>(a);
    SeededRandom rng;
    auto conn = NewObfsConn(rec, kUuid, kSalt, ObfsOptions{&rng, 1ms, 2ms, {}});
    CO_ASSERT_TRUE(conn.has_value());
    // More than loopback buffers hold: the write stays under way until the peer reads.
    auto big = std::make_shared<Bytes>(32 << 20, 0x11);
    auto ex = co_await asio::this_coro::executor;
    auto writeDone = std::make_shared<bool>(false);
    asio::co_spawn(
        ex,
        [c = *conn, big, writeDone]() -> asio::awaitable<void> {
          EXPECT_TRUE((co_await c->write(*big)).ok());
          *writeDone = true;
        },
        asio::detached);
    co_await sleepFor(60ms);  // dozens of noise turns
    CO_ASSERT_FALSE(*writeDone);
    CO_ASSERT_FALSE(rec->writes.empty());
    // The last recorded write is larger than the data itself, so it is the framed data batch and
    // no noise write was recorded after it began.
    EXPECT_GT(rec->writes.back().size(), big->size());  // nothing was attempted after the batch
    std::array<std::uint8_t, 65536> buf{};
    // Draining the peer lets the blocked write finish before the connection is closed.
    while (!*writeDone) {
      auto r = co_await b->read(buf);
      CO_ASSERT_TRUE(r.ok());
    }
    (*conn)->close();
  }());
}

// Ending one direction is a frame, not a half-close of the carrier: the peer's reads end, its
// writes still arrive, and nothing more goes out this way (no data, no noise).
TEST(ObfsConn, CloseWriteEndsOneDirectionWithAFrame) {
  runBlocking([]() -> asio::awaitable<void> {
    auto [a, b] = co_await tcpPair();
    auto rec = std::make_shared<RecordingConn>(a);
    SeededRandom rngA(1), rngB(2);
    auto client = NewObfsConn(rec, kUuid, kSalt, ObfsOptions{&rngA, 5ms, 10ms, {}});
    auto server = NewObfsConn(b, kUuid, kSalt, quiet(rngB));
    CO_ASSERT_TRUE(client && server);
    EXPECT_TRUE((*client)->supportsCloseWrite());
    EXPECT_TRUE((co_await (*client)->write(asBytes(std::string_view("last")))).ok());
    EXPECT_FALSE((co_await (*client)->closeWrite()).has_value());
    // A second closeWrite succeeds without sending another frame.
    EXPECT_FALSE((co_await (*client)->closeWrite()).has_value());  // once only
    const auto writesAtEnd = rec->writes.size();
    Bytes data;
    // The last carrier write holds nothing but the end-of-data frame.
    const auto frames = decodeAll(rec->writes.back(), data);
    CO_ASSERT_TRUE(frames.size() == 1u);
    EXPECT_EQ(frames[0].first, kFrameEndOfData);

    std::array<std::uint8_t, 16> buf{};
    auto r = co_await (*server)->read(buf);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n)), "last");
    // End of stream persists: every later read keeps reporting it.
    for (int i = 0; i < 2; ++i) {
      r = co_await (*server)->read(buf);
      CO_ASSERT_TRUE(r.err.has_value());
      EXPECT_TRUE(r.err->isEndOfStream());
    }
    // The way back stays open.
    EXPECT_TRUE((co_await (*server)->write(asBytes(std::string_view("answer")))).ok());
    r = co_await (*client)->read(buf);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n)), "answer");

    auto w = co_await (*client)->write(asBytes(std::string_view("late")));
    // Writes after closeWrite fail as closed, and the noise adds nothing to the carrier either.
    CO_ASSERT_TRUE(w.err.has_value());
    EXPECT_TRUE(w.err->isClosed());
    co_await sleepFor(60ms);  // several noise turns
    EXPECT_EQ(rec->writes.size(), writesAtEnd);
    (*client)->close();
    (*server)->close();
  }());
}

TEST(ObfsConn, DeadlinesAndAddressesAreTheCarriers) {
  runBlocking([]() -> asio::awaitable<void> {
    auto [a, b] = co_await tcpPair();
    SeededRandom rng;
    auto conn = NewObfsConn(a, kUuid, kSalt, quiet(rng));
    CO_ASSERT_TRUE(conn.has_value());
    // Addresses come straight from the carrier.
    EXPECT_EQ((*conn)->localAddr().address, a->localAddr().address);
    EXPECT_EQ((*conn)->remoteAddr().address, a->remoteAddr().address);
    (*conn)->setReadDeadline(net::deadlineAfter(30ms));
    std::array<std::uint8_t, 8> buf{};
    auto r = co_await (*conn)->read(buf);
    CO_ASSERT_TRUE(r.err.has_value());
    EXPECT_TRUE(r.err->isTimeout());
  }());
}

TEST(ObfsConn, CloseEndsABlockedRead) {
  runBlocking([]() -> asio::awaitable<void> {
    auto [a, b] = co_await tcpPair();
    SeededRandom rng;
    auto conn = NewObfsConn(a, kUuid, kSalt, quiet(rng));
    CO_ASSERT_TRUE(conn.has_value());
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [c = *conn]() -> asio::awaitable<void> {
          co_await sleepFor(20ms);
          // Closes from another coroutine while the main read is waiting for input.
          c->close();
        },
        asio::detached);
    std::array<std::uint8_t, 8> buf{};
    auto r = co_await (*conn)->read(buf);
    CO_ASSERT_TRUE(r.err.has_value());
    EXPECT_TRUE(r.err->isClosed());
  }());
}

TEST(ObfsConn, SetupFailures) {
  runBlocking([]() -> asio::awaitable<void> {
    auto [a, b] = co_await tcpPair();
    // As in the handshake tests, only 8-byte draws succeed; setup fails and the error names the
    // step before the source's own message.
    FailingRandom rng({8});
    ObfsOptions o;
    o.rng = &rng;
    auto conn = NewObfsConn(a, kUuid, kSalt, std::move(o));
    CO_ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().message(),
              "seeding random pool: system random source failed: entropy source unavailable");
  }());
}

}  // namespace
}  // namespace vestral::wire
