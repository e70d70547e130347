// The HTTP/2 opening of the browser profiles, taken off a loopback socket, against what the real
// browsers sent (tests/tls/hello/data/captures/*.h2.hex).
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "carrier/h2_stream.hpp"
#include "carrier/raw_http.hpp"
#include "net/loop.hpp"
#include "support/loopback.hpp"

namespace vestral::carrier {
namespace {

using namespace std::chrono_literals;

// Reads whitespace-separated hex words from the capture file under VESTRAL_SOURCE_DIR, or under
// the current directory when that is unset, and turns each pair of digits into one byte. A missing
// file gives an empty result.
Bytes loadCapture(const std::string& name) {
  const char* root = std::getenv("VESTRAL_SOURCE_DIR");
  std::ifstream f(std::string(root ? root : ".") + "/tests/tls/hello/data/captures/" + name);
  std::string hex, word;
  while (f >> word) hex += word;
  Bytes out;
  // The i + 1 bound drops an odd trailing digit, e.g. "0a1" yields the single byte 0x0a.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// One frame with its 9-byte header kept in wire, so frames can be compared byte for byte as sent.
struct Frame {
  std::uint8_t type = 0, flags = 0;
  std::uint32_t stream = 0;
  Bytes wire;  // header and payload
  // Skips the 9-byte frame header; wire must hold at least those 9 bytes.
  ByteView payload() const { return ByteView(wire).subspan(9); }
};

// The connection preface that comes before the first frame is this long, and frames starts parsing
// after it.
constexpr std::size_t kPrefaceBytes = 24;

// Splits the bytes after the preface into complete frames, stopping at the first truncated one, so
// the count grows only once a frame has fully arrived; openingBytes relies on this to know when to
// stop reading.
std::vector<Frame> frames(ByteView b) {
  std::vector<Frame> out;
  std::size_t p = kPrefaceBytes;
  while (p + 9 <= b.size()) {
    // 24-bit big-endian length, e.g. bytes 00 01 02 give 258.
    const std::size_t len = (std::size_t{b[p]} << 16) | (std::size_t{b[p + 1]} << 8) | b[p + 2];
    if (p + 9 + len > b.size()) break;
    Frame f;
    f.type = b[p + 3];
    f.flags = b[p + 4];
    // The top bit of the stream id is reserved and masked off.
    f.stream = (std::uint32_t{b[p + 5]} & 0x7f) << 24 | std::uint32_t{b[p + 6]} << 16 |
               std::uint32_t{b[p + 7]} << 8 | b[p + 8];
    f.wire.assign(b.begin() + static_cast<std::ptrdiff_t>(p),
                  b.begin() + static_cast<std::ptrdiff_t>(p + 9 + len));
    out.push_back(std::move(f));
    p += 9 + len;
  }
  return out;
}

struct Field {
  std::string name, value;
  // Recorded so the test can check which HPACK representation the encoder chose for each field.
  std::uint8_t representation = 0;  // the first byte of its HPACK representation
};

// The fields of a HEADERS frame with the PRIORITY flag, decoded on a fresh table.
std::vector<Field> decodeHeaders(const Frame& f) {
  std::vector<Field> out;
  // A new inflater per call starts with an empty dynamic table, so decoding the captured block and
  // ours share no state.
  nghttp2_hd_inflater* inflater = nullptr;
  nghttp2_hd_inflate_new(&inflater);
  // Skips the five PRIORITY bytes (dependency and weight); this assumes the PRIORITY flag is set
  // and no padding.
  ByteView block = f.payload().subspan(5);
  for (;;) {
    nghttp2_nv nv{};
    int flags = 0;
    // Read before the call: each call stops after at most one emitted field, and block is then
    // moved past what it consumed.
    const std::uint8_t first = block.empty() ? 0 : block[0];
    // The final argument marks the block as complete, so the inflater reports FINAL at its end.
    const auto n = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, block.data(), block.size(), 1);
    // A decoding error ends the loop, keeping the fields decoded so far.
    if (n < 0) break;
    block = block.subspan(static_cast<std::size_t>(n));
    if (flags & NGHTTP2_HD_INFLATE_EMIT) {
      out.push_back({std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
                     std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen), first});
    }
    if (flags & NGHTTP2_HD_INFLATE_FINAL) break;
  }
  nghttp2_hd_inflate_del(inflater);
  return out;
}

// Everything a transport with `browser` writes on a fresh connection for one tunnel stream,
// up to `wanted` frames after the preface.
Bytes openingBytes(const BrowserHttp* browser, std::size_t wanted) {
  Bytes got;
  net::runBlocking([&]() -> asio::awaitable<void> {
    auto [client, server] = co_await testing::tcpPair();
    // The dial function ignores host, SNI and TLS settings and hands back the client end, so the
    // transport writes straight onto the socket the server end reads.
    net::ConnPtr dialed = client;
    auto transport = NewTransport(
        [dialed](std::string, std::string, TlsSettings) -> asio::awaitable<Result<net::ConnPtr>> {
          co_return dialed;
        },
        TransportOptions{.browser = browser});
    auto ex = co_await asio::this_coro::executor;
    // The stream dial is detached and its result dropped: no server ever answers, so it is ended
    // below by closing rather than awaited.
    asio::co_spawn(
        ex,
        [transport]() -> asio::awaitable<void> {
          const ClientConfig cfg{"", "capture.test"};
          (void)co_await DialH2Stream(transport, cfg, net::Clock::now() + 2s);
        },
        asio::detached);
    // Bounds the read loop when fewer than wanted frames ever arrive.
    server->setReadDeadline(net::Clock::now() + 2s);
    std::array<std::uint8_t, 4096> buf{};
    // Reparses all bytes each pass and stops once wanted complete frames are there.
    while (frames(got).size() < wanted) {
      auto r = co_await server->read(buf);
      // Bytes are appended before the error check, so the last partial read still counts.
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
      if (r.err) break;
    }
    // Closing the server end and the idle connections ends the detached dial, so runBlocking can
    // return.
    server->close();
    transport->closeIdleConnections();
  }());
  return got;
}

// Keeps either the pseudo-header names (leading colon) or the regular ones, in their original
// order.
std::vector<std::string> names(const std::vector<Field>& fields, bool pseudo) {
  std::vector<std::string> out;
  for (const auto& f : fields) {
    if ((f.name[0] == ':') == pseudo) out.push_back(f.name);
  }
  return out;
}

TEST(BrowserH2Opening, MatchesTheCapturedBrowser) {
  struct Case {
    const char* profile;
    const char* capture;
    std::string summary;
  };
  const Case cases[] = {
      {"chrome156", "chromium-xvfb-1.h2.hex", "1:65536;2:0;4:6291456;6:262144|15663105|0|m,a,s,p"},
      {"firefox153", "firefox-1.h2.hex", "1:65536;2:0;4:131072;5:16384|12517377|0|m,p,a,s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    const BrowserHttp* browser = browserHttp(c.profile);
    ASSERT_NE(browser, nullptr);
    // The profile's settings summary must match before its frames are compared.
    EXPECT_EQ(h2Summary(*browser), c.summary);

    const Bytes capture = loadCapture(c.capture);
    std::vector<Frame> want;
    for (auto& f : frames(capture)) {
      // SETTINGS acknowledgements answer the browser's server, and with no server our side sends
      // none, so dropping them lines want up with ours index by index.
      if (!(f.type == NGHTTP2_SETTINGS && (f.flags & NGHTTP2_FLAG_ACK))) want.push_back(f);
    }
    // SETTINGS, WINDOW_UPDATE, HEADERS and, for Firefox, the stream's WINDOW_UPDATE.
    const std::size_t count = browser->streamWindowIncrement > 0 ? 4 : 3;
    const Bytes ours = openingBytes(browser, count);
    ASSERT_GE(ours.size(), kPrefaceBytes);
    // The preface bytes must equal the capture's.
    EXPECT_EQ(Bytes(ours.begin(), ours.begin() + kPrefaceBytes),
              Bytes(capture.begin(), capture.begin() + kPrefaceBytes));
    const auto got = frames(ours);
    ASSERT_GE(got.size(), count);
    // Whole frames, header included, must match byte for byte.
    EXPECT_EQ(got[0].wire, want[0].wire) << "SETTINGS";
    EXPECT_EQ(got[1].wire, want[1].wire) << "connection WINDOW_UPDATE";

    const Frame& headers = got[2];
    ASSERT_EQ(headers.type, NGHTTP2_HEADERS);
    // The captured request is a GET, ours a POST with a body to come: no END_STREAM.
    EXPECT_EQ(headers.flags, want[2].flags & ~NGHTTP2_FLAG_END_STREAM);
    EXPECT_EQ(headers.stream, want[2].stream) << "first stream id";
    // The first five payload bytes are the PRIORITY fields.
    EXPECT_EQ(Bytes(headers.payload().begin(), headers.payload().begin() + 5),
              Bytes(want[2].payload().begin(), want[2].payload().begin() + 5))
        << "priority fields";
    if (count == 4) {
      EXPECT_EQ(got[3].wire, want[3].wire) << "stream WINDOW_UPDATE";
    }

    const auto fields = decodeHeaders(headers);
    // Pseudo-header order comes from the capture; the regular headers differ because ours is a
    // POST, so they are checked against fetchPostHeaders instead.
    EXPECT_EQ(names(fields, true), names(decodeHeaders(want[2]), true));
    std::vector<std::string> expectedNames;
    for (const auto& h : fetchPostHeaders(*browser, "capture.test")) expectedNames.push_back(h.name);
    EXPECT_EQ(names(fields, false), expectedNames);
    for (const auto& f : fields) {
      SCOPED_TRACE(f.name);
      if (f.name == ":path") {
        // In HPACK, 0x04 is a literal without indexing whose name is static-table index 4, the
        // name of :path.
        EXPECT_EQ(f.representation, 0x04) << "literal without indexing";
      } else if (f.name[0] != ':') {
        // The top two bits 01 mark a literal with incremental indexing.
        EXPECT_EQ(f.representation & 0xc0, 0x40) << "literal with incremental indexing";
      }
      if (f.name == "user-agent") {
        EXPECT_NE(f.value.find("Macintosh"), std::string::npos);
      } else if (f.name == "sec-ch-ua-platform") {
        EXPECT_EQ(f.value, "\"macOS\"");
      } else if (f.name == "origin") {
        EXPECT_EQ(f.value, "https://capture.test");
      }
    }
  }
}

TEST(BrowserH2Opening, OlderProfilesKeepTheDefaultOpening) {
  for (const char* profile : {"chrome", "firefox", "safari", "edge", "random", "unknown"})
    EXPECT_EQ(browserHttp(profile), nullptr) << profile;
  // With no profile the default transport must still send SETTINGS, WINDOW_UPDATE and HEADERS.
  const auto got = frames(openingBytes(nullptr, 3));
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[2].stream, 1u);
  // Only END_HEADERS is set: no PRIORITY fields and no END_STREAM.
  EXPECT_EQ(got[2].flags, NGHTTP2_FLAG_END_HEADERS);
  const auto fields = decodeHeaders(Frame{.wire = [&] {
    // Give the priority-less block the five bytes decodeHeaders skips.
    Bytes w(got[2].wire.begin(), got[2].wire.begin() + 9);
    // Five zero bytes stand where decodeHeaders expects the PRIORITY fields.
    w.insert(w.end(), 5, 0);
    w.insert(w.end(), got[2].wire.begin() + 9, got[2].wire.end());
    return w;
  }()});
  EXPECT_EQ(names(fields, true),
            (std::vector<std::string>{":method", ":authority", ":scheme", ":path"}));
  EXPECT_EQ(names(fields, false), (std::vector<std::string>{"content-type", "accept", "user-agent"}));
}

TEST(BrowserNavigation, RawCarrierGetIsTheBrowsersOwn) {
  for (const char* profile : {"chrome156", "firefox153"}) {
    SCOPED_TRACE(profile);
    const std::string req = navigationRequest(*browserHttp(profile), "capture.test", "/feed");
    EXPECT_TRUE(req.starts_with("GET /feed HTTP/1.1\r\nHost: capture.test\r\n"));
    EXPECT_TRUE(req.ends_with("\r\n\r\n"));
    // The first blank line being at size - 4 means no header section ends early.
    EXPECT_EQ(req.find("\r\n\r\n"), req.size() - 4) << "one blank line, at the end";
    EXPECT_NE(req.find("Sec-Fetch-Mode: navigate\r\n"), std::string::npos);
    EXPECT_NE(req.find("Macintosh"), std::string::npos);
    EXPECT_LT(req.size(), 1024u);
  }
  EXPECT_NE(navigationRequest(*browserHttp("chrome156"), "h", "/").find("sec-ch-ua-platform: \"macOS\"\r\n"),
            std::string::npos);
}

}  // namespace
}  // namespace vestral::carrier
