/*
 * Tests the raw carrier dial against a scripted server. DialRawStream sends one HTTP/1.1 GET over
 * an already open connection and reads the response header plus any Content-Length body. It then
 * returns either the same connection or a rawConn that first hands back tunnel bytes which came in
 * with the response. Each test pairs loopback sockets and runs a server coroutine on one end,
 * which reads the request with readRequest and writes replies, while the dial runs on the other
 * end under runBlocking. RecordingConn wraps the client end where a test counts writes or closes,
 * and the cases pin error messages, closing on failure and deadline handling.
 */
#include "carrier/raw_stream.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "net/loop.hpp"
#include "support/coro.hpp"
#include "support/loopback.hpp"
#include "support/recording_conn.hpp"

namespace vestral::carrier {
namespace {

using namespace std::chrono_literals;
using net::runBlocking;
using net::sleepFor;
using vestral::testing::RecordingConn;
using vestral::testing::tcpPair;

// Reads the request up to its blank line, as a server would.
asio::awaitable<std::string> readRequest(net::Conn& c) {
  // Accumulates reads until the blank line appears; a failed read ends the loop and returns
  // whatever was gathered, so a closed peer yields a partial request rather than a hang.
  std::string req;
  std::array<std::uint8_t, 512> buf{};
  while (req.find("\r\n\r\n") == std::string::npos) {
    auto r = co_await c.read(buf);
    if (!r.ok()) break;
    // Only the r.n bytes actually read are appended; the rest of buf holds stale data from earlier
    // reads.
    req.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
  }
  co_return req;
}

asio::awaitable<std::string> readN(net::Conn& c, std::size_t n) {
  std::string out;
  std::array<std::uint8_t, 512> buf{};
  while (out.size() < n) {
    // Each read is capped at what is still wanted, so bytes beyond n stay in the socket for the
    // next reader instead of being swallowed here.
    auto r = co_await c.read(std::span(buf).first(std::min(buf.size(), n - out.size())));
    // A failed read ends the loop early, leaving out shorter than n, which the callers' equality
    // checks then catch.
    if (!r.ok()) break;
    out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
  }
  co_return out;
}

TEST(RawStream, RequestBytesExactlyInOneWrite) {
  runBlocking([]() -> asio::awaitable<void> {
    // a is the client end handed to the dial, b the server end read by the spawned coroutine.
    auto [a, b] = co_await tcpPair();
    auto rec = std::make_shared<RecordingConn>(a);
    auto ex = co_await asio::this_coro::executor;
    std::string seen;
    asio::co_spawn(
        ex,
        [b = b, &seen]() -> asio::awaitable<void> {
          seen = co_await readRequest(*b);
          co_await b->write(asBytes("HTTP/1.1 200 OK\r\n\r\n"));
        },
        asio::detached);
    // The dial only completes once the spawned server has answered 200, so by then seen holds the
    // full request.
    auto conn = co_await DialRawStream(rec, "cdn.example.org:8443", "/x/y?z=1");
    CO_ASSERT_TRUE(conn.has_value());
    const std::string want =
        "GET /x/y?z=1 HTTP/1.1\r\n"
        "Host: cdn.example.org:8443\r\n"
        "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 "
        "(KHTML, like Gecko) Chrome/133.0.0.0 Safari/537.36\r\n"
        "Accept: */*\r\n"
        "Connection: keep-alive\r\n"
        "\r\n";
    // The whole request must leave in a single write, not in pieces, which RecordingConn lets the
    // test count.
    CO_ASSERT_TRUE(rec->writes.size() == 1u);
    EXPECT_EQ(std::string(asText(rec->writes[0])), want);
    EXPECT_EQ(seen, want);
  }());
}

TEST(RawStream, EmptyPathPicksEveryCoverPath) {
  // Thirteen distinct cover paths are expected; the set also catches duplicates in the list.
  const std::set<std::string> all(kRawCoverPaths.begin(), kRawCoverPaths.end());
  ASSERT_EQ(all.size(), 13u);
  std::set<std::string> seen;
  // Many random draws must together cover every path and nothing outside the list.
  for (int i = 0; i < 2000; ++i) seen.insert(randomRawPath());
  EXPECT_EQ(seen, all);

  runBlocking([&all]() -> asio::awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      auto [a, b] = co_await tcpPair();
      auto ex = co_await asio::this_coro::executor;
      std::string req;
      asio::co_spawn(
          ex,
          [b = b, &req]() -> asio::awaitable<void> {
            req = co_await readRequest(*b);
            co_await b->write(asBytes("HTTP/1.1 200 OK\r\n\r\n"));
          },
          asio::detached);
      // An empty path makes the dial pick one of the cover paths itself, checked below from what
      // the server read.
      auto conn = co_await DialRawStream(a, "h", "");
      CO_ASSERT_TRUE(conn.has_value());
      // Takes the text between "GET " (four characters) and " HTTP/1.1", e.g. "GET /a
      // HTTP/1.1\r\n" gives "/a".
      const auto path = req.substr(4, req.find(" HTTP/1.1\r\n") - 4);
      EXPECT_TRUE(all.contains(path)) << path;
    }
  }());
}

struct ResponseCase {
  const char* name;
  // Chunks are written with 5 ms between them so each tends to land in its own read, which
  // exercises reassembly across reads.
  std::vector<std::string> chunks;  // written one by one, a little apart
  // When set, the server closes its end after the last chunk, so the dial sees EOF.
  bool closeAfter = false;
  std::string error;   // empty: the dial succeeds
  std::string prefix;  // tunnel bytes that came with the response ("" : the TLS connection itself)
};

std::string fill(std::size_t n) {
  return std::string(n, 'f');
}

// A 200 header with the given Content-Length whose header plus body take exactly `total` bytes.
std::vector<std::string> exactly(std::size_t total) {
  const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: ";
  // For total 8192 the start is 33 bytes, so bodyLen is 8192 - 33 - 8 = 8151; for 8193 it is 8152,
  // the figure in the too-large error. Four digits holds only for totals near these.
  const std::size_t bodyLen = total - start.size() - 4 - 4;  // four digits, then CR LF CR LF
  return {start + std::to_string(bodyLen) + "\r\n\r\n" + fill(bodyLen)};
}

TEST(RawStream, Responses) {
  const std::string tunnel32 = "0123456789abcdefghijklmnopqrstuv";
  const std::vector<ResponseCase> cases = {
      {"no content length", {"HTTP/1.1 200 OK\r\nServer: nginx\r\n\r\n"}},
      {"terminator split across reads", {"HTTP/1.1 200 OK\r\n\r", "\n"}},
      {"body and tunnel bytes in one read",
       {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello" + tunnel32},
       false,
       "",
       tunnel32},
      {"body arrives later", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "hel", "lo"}},
      {"content length in any case",
       {"HTTP/1.1 200 OK\r\ncOnTeNt-LeNgTh: \t3  \r\n\r\nabcXY"},
       false,
       "",
       "XY"},
      {"first content length counts",
       {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\ncontent-length: 9\r\n\r\nabTUNNEL"},
       false,
       "",
       "TUNNEL"},
      {"content length not a number",
       {"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nTT"},
       false,
       "",
       "TT"},
      {"header and body fill the buffer", exactly(8192)},
      {"HTTP/1.0",
       {"HTTP/1.0 200 OK\r\n\r\n"},
       false,
       "raw: server returned non-200: HTTP/1.0 200 OK"},
      {"101",
       {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n"},
       false,
       "raw: server returned non-200: HTTP/1.1 101 Switching Protocols"},
      {"lower case",
       {"http/1.1 200 OK\r\n\r\n"},
       false,
       "raw: server returned non-200: http/1.1 200 OK"},
      {"404",
       {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
       false,
       "raw: server returned non-200: HTTP/1.1 404 Not Found"},
      {"negative content length",
       {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n"},
       false,
       "raw: invalid Content-Length: \"-5\""},
      {"body beyond the buffer", exactly(8193), false,
       "raw: HTTP response too large: header and Content-Length 8152 exceed 8192 bytes"},
      {"huge content length",
       {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n"},
       false,
       "raw: HTTP response too large: header and Content-Length 99999999999999999999999 exceed "
       "8192 bytes"},
      {"no header terminator",
       {"HTTP/1.1 200 OK\r\nX-Fill: " + fill(9000)},
       false,
       "raw: HTTP response too large or missing header terminator"},
      {"end before the header", {"HTTP/1.1 200 OK\r\n"}, true, "raw: read HTTP response: EOF"},
      {"end inside the body",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
       true,
       "raw: read HTTP response body: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runBlocking([&c]() -> asio::awaitable<void> {
      auto [a, b] = co_await tcpPair();
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(
          ex,
          [b = b, &c]() -> asio::awaitable<void> {
            // The server consumes the request first, so the chunks are answers and not written
            // before the GET.
            co_await readRequest(*b);
            for (const auto& chunk : c.chunks) {
              co_await b->write(asBytes(chunk));
              co_await sleepFor(5ms);
            }
            // Closing after the chunks is what turns the two truncated cases into EOF errors.
            if (c.closeAfter) b->close();
          },
          asio::detached);
      auto conn = co_await DialRawStream(a, "h", "/");
      // A failing dial must report the exact message and must have closed the connection it was
      // given.
      if (!c.error.empty()) {
        CO_ASSERT_FALSE(conn.has_value());
        EXPECT_EQ(conn.error().message(), c.error);
        EXPECT_TRUE(a->isClosed());
        co_return;
      }
      CO_ASSERT_TRUE(conn.has_value());
      EXPECT_FALSE(a->isClosed());
      if (c.prefix.empty()) {
        // With no early tunnel bytes the dial returns the very connection passed in, not a
        // wrapper.
        EXPECT_EQ(conn->get(), a.get());
      } else {
        // Leftover bytes after the body make the dial wrap the connection in a rawConn holding
        // them.
        auto* raw = dynamic_cast<rawConn*>(conn->get());
        CO_ASSERT_TRUE(raw != nullptr);
        EXPECT_EQ(raw->prefixRemaining(), c.prefix.size());
      }
      // Reads give the tunnel bytes that came early, then what the server sends afterwards.
      co_await sleepFor(20ms);
      co_await b->write(asBytes("after"));
      // The prefix must come out before "after", proving early bytes are served first and nothing
      // is lost at the seam.
      EXPECT_EQ(co_await readN(**conn, c.prefix.size() + 5), c.prefix + "after");
      // Writes and close go to the TLS connection.
      EXPECT_TRUE((co_await (*conn)->write(asBytes("up"))).ok());
      EXPECT_EQ(co_await readN(*b, 2), "up");
      // close returns an empty optional on success.
      EXPECT_FALSE((*conn)->close().has_value());
      EXPECT_TRUE(a->isClosed());
    }());
  }
}

TEST(RawStream, PrefixIsReturnedInPiecesWithoutTouchingTheConnection) {
  runBlocking([]() -> asio::awaitable<void> {
    auto [a, b] = co_await tcpPair();
    // Built directly with a three-byte prefix, bypassing the dial, to test the read splitting
    // alone.
    auto raw = std::make_shared<rawConn>(a, Bytes{'p', 'q', 'r'});
    std::array<std::uint8_t, 2> two{};
    auto r = co_await raw->read(two);
    EXPECT_TRUE(r.ok() && r.n == 2 && two[0] == 'p' && two[1] == 'q');
    // One byte of prefix left: this read returns it alone even though the socket has data.
    co_await b->write(asBytes("s"));
    co_await sleepFor(10ms);
    // Only the one remaining prefix byte is returned although "s" is waiting on the socket, so
    // prefix and socket data are never mixed in one read.
    r = co_await raw->read(two);
    EXPECT_TRUE(r.ok() && r.n == 1 && two[0] == 'r');
    EXPECT_EQ(raw->prefixRemaining(), 0u);
    r = co_await raw->read(two);
    EXPECT_TRUE(r.ok() && r.n == 1 && two[0] == 's');
  }());
}

TEST(RawStream, WriteFailureClosesAndReports) {
  runBlocking([]() -> asio::awaitable<void> {
    auto [a, b] = co_await tcpPair();
    // The connection is closed before the dial, so sending the GET fails and the error must say so
    // and be marked closed.
    a->close();
    auto conn = co_await DialRawStream(a, "h", "/");
    CO_ASSERT_FALSE(conn.has_value());
    EXPECT_TRUE(conn.error().message().starts_with("raw: send HTTP GET: "))
        << conn.error().message();
    EXPECT_TRUE(conn.error().isClosed());
  }());
}

// A server that takes the request and never answers: a given deadline ends the wait with a
// timeout and the connection is closed; a deadline that was met is cleared from the connection.
TEST(RawStream, DeadlineBoundsTheWaitForTheResponse) {
  runBlocking([]() -> asio::awaitable<void> {
    auto [a, b] = co_await tcpPair();
    // No server coroutine reads or answers, so only the 200 ms deadline can end the dial.
    auto rec = std::make_shared<RecordingConn>(a);
    auto conn = co_await DialRawStream(rec, "h", "/", net::deadlineAfter(200ms));
    CO_ASSERT_FALSE(conn.has_value());
    EXPECT_TRUE(conn.error().isTimeout()) << conn.error().message();
    EXPECT_TRUE(conn.error().message().starts_with("raw: read HTTP response: "));
    // On timeout the dial closes the connection exactly once.
    EXPECT_EQ(rec->closes, 1);
  }());
  runBlocking([]() -> asio::awaitable<void> {
    auto [a, b] = co_await tcpPair();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [b = b]() -> asio::awaitable<void> {
          co_await readRequest(*b);
          co_await b->write(asBytes("HTTP/1.1 200 OK\r\n\r\n"));
          // 400 ms is past the 200 ms deadline; the read below only succeeds if the dial cleared
          // that deadline after the response arrived in time.
          co_await sleepFor(400ms);
          co_await b->write(asBytes("late"));
        },
        asio::detached);
    auto conn = co_await DialRawStream(a, "h", "/", net::deadlineAfter(200ms));
    CO_ASSERT_TRUE(conn.has_value());
    EXPECT_EQ(co_await readN(**conn, 4), "late");
  }());
}

}  // namespace
}  // namespace vestral::carrier
