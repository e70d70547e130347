// The server's pure parts: configuration, carrier detection, HTTP/1.1 requests, the decoy site,
// the handshake decoder and the replay cache.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "config.hpp"
#include "core/quote.hpp"
#include "decoy.hpp"
#include "destination.hpp"
#include "gzip.hpp"
#include "h2_server.hpp"
#include "hpack_huffman.hpp"
#include "hpack_walk.hpp"
#include "limits.hpp"
#include "carrier/raw_http.hpp"
#include "http1.hpp"
#include "wire/carrier_constants.hpp"
#include "wire/handshake.hpp"
#include "wire/server_handshake.hpp"
#include "wire/udp_frame.hpp"
#include "tunnel.hpp"

namespace vestral::server {
namespace {

// kOther and kUser are two different user ids; only kUser goes into configs built by withUsers,
// and the Decoder fixture lists kOther first so that a match reported at index 1 shows the decoder
// looks past the first user.
constexpr std::string_view kUser = "6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b";
constexpr std::string_view kOther = "00112233-4455-6677-8899-aabbccddeeff";

// Builds the smallest config that parses (cert, key and one user) and splices `rest` in just
// before the closing brace, so any `rest` that is not empty must begin with a comma; the doubled
// braces are fmt escapes for literal ones.
std::string withUsers(std::string_view rest) {
  return fmt::format(R"({{"cert":"c.pem","key":"k.pem","users":["{}"]{}}})", kUser, rest);
}

TEST(ServerConfig, DefaultsAndValues) {
  // With an empty `rest`, every optional key takes its default value.
  auto cfg = parseServerConfig(withUsers(""));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->listen, "0.0.0.0:443");
  EXPECT_EQ(cfg->h2Path, "/api/v1/sync");
  EXPECT_TRUE(cfg->decoy.empty());
  ASSERT_EQ(cfg->users.size(), 1u);
  // The first and last checked bytes match the first and last hex pairs of kUser, so the id's hex
  // digits are read in order and the hyphens are skipped.
  EXPECT_EQ(cfg->users[0].bytes[0], 0x6f);
  EXPECT_EQ(cfg->users[0].bytes[15], 0x0b);

  // holdMs is a two-element array; only its upper bound, 20, is checked through holdMax.
  cfg = parseServerConfig(withUsers(
      R"(,"listen":"[::1]:8443","h2Path":"/x","workers":3,"logLevel":"warn","holdMs":[10,20])"));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->listen, "[::1]:8443");
  EXPECT_EQ(cfg->h2Path, "/x");
  EXPECT_EQ(cfg->workers, 3);
  // The name "warn" is stored as a number, 2 here, not as text.
  EXPECT_EQ(cfg->logLevel, 2);
  EXPECT_EQ(cfg->holdMax.count(), 20);
  // Keys left out of this config keep their defaults: private destinations are refused, the
  // per-address limit stays 0 and both timeouts stay unset.
  EXPECT_FALSE(cfg->allowPrivateDestinations);
  EXPECT_EQ(cfg->maxConnectionsPerIP, 0);
  EXPECT_FALSE(cfg->idleTimeout);
  EXPECT_FALSE(cfg->sendTimeout);

  cfg = parseServerConfig(withUsers(
      R"(,"allowPrivateDestinations":true,"maxConnections":900,"maxConnectionsPerIP":8,)"
      R"("maxFailedHandshakesPerMinute":5,"idleTimeout":30,"sendTimeout":7,)"
      R"("maxGzipEncoders":2)"));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_TRUE(cfg->allowPrivateDestinations);
  EXPECT_EQ(cfg->maxConnections, 900);
  EXPECT_EQ(cfg->maxConnectionsPerIP, 8);
  EXPECT_EQ(cfg->maxFailedHandshakesPerMinute, 5);
  // Timeouts are given in whole seconds and come back as std::chrono::seconds.
  EXPECT_EQ(cfg->idleTimeout, std::chrono::seconds(30));
  EXPECT_EQ(cfg->sendTimeout, std::chrono::seconds(7));
  EXPECT_EQ(cfg->maxGzipEncoders, 2);
}

// Each case must fail, and its message must contain the given text, usually the quoted key. The
// cases cover missing required keys, an empty user list, malformed ids, a listen value without a
// port or with a port over 65535, an h2Path without a leading slash, negative or fractional
// integers, a holdMs minimum above its maximum, an unknown key, a non-boolean flag, timeouts of 0
// or 86401 seconds, a non-object document and broken JSON.
TEST(ServerConfig, BadValuesNameTheKey) {
  const struct {
    std::string text;
    std::string key;
  } cases[] = {
      {R"({"key":"k","users":["6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b"]})", "\"cert\""},
      {R"({"cert":"c","users":["6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b"]})", "\"key\""},
      {R"({"cert":"c","key":"k"})", "\"users\""},
      {R"({"cert":"c","key":"k","users":[]})", "\"users\""},
      {R"({"cert":"c","key":"k","users":["not-a-uuid"]})",
       "\"users\": entry 0: invalid uuid length: 10"},
      {R"({"cert":"c","key":"k","users":["6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1azz"]})",
       "parse uuid byte 15"},
      {withUsers(R"(,"listen":"443")"), "\"listen\""},
      {withUsers(R"(,"listen":"x:99999")"), "\"listen\""},
      {withUsers(R"(,"h2Path":"api")"), "\"h2Path\""},
      {withUsers(R"(,"workers":-1)"), "\"workers\""},
      {withUsers(R"(,"logLevel":"loud")"), "\"logLevel\""},
      {withUsers(R"(,"holdMs":[5,1])"), "\"holdMs\""},
      {withUsers(R"(,"user":[])"), "\"user\": unknown key"},
      {withUsers(R"(,"allowPrivateDestinations":1)"), "\"allowPrivateDestinations\""},
      {withUsers(R"(,"maxConnectionsPerIP":-1)"), "\"maxConnectionsPerIP\": must be an integer"},
      {withUsers(R"(,"maxConnections":-1)"), "\"maxConnections\""},
      {withUsers(R"(,"maxFailedHandshakesPerMinute":1.5)"), "\"maxFailedHandshakesPerMinute\""},
      {withUsers(R"(,"idleTimeout":0)"), "\"idleTimeout\""},
      {withUsers(R"(,"sendTimeout":86401)"), "\"sendTimeout\""},
      {"[1,2]", "JSON object"},
      {"{", "not valid JSON"},
  };
  // ASSERT stops at the first case that wrongly parses and prints its text; the EXPECT prints the
  // actual message when the expected text is absent.
  for (const auto& c : cases) {
    auto cfg = parseServerConfig(c.text);
    ASSERT_FALSE(cfg) << c.text;
    EXPECT_NE(cfg.error().message().find(c.key), std::string::npos) << cfg.error().message();
  }
}

// Unlike the in-memory parse, loading from a file also checks that the decoy directory exists;
// here it does not, so the load fails and names "decoy".
TEST(ServerConfig, MissingDecoyDirectoryIsRefused) {
  const auto dir = std::filesystem::temp_directory_path() / "vestral-cfg-test";
  std::filesystem::create_directories(dir);
  const auto file = dir / "cfg.json";
  // A temporary std::ofstream is flushed and closed at the end of this statement, so the file is
  // complete before it is loaded.
  std::ofstream(file) << withUsers(R"(,"decoy":"/nonexistent/site")");
  auto cfg = loadServerConfig(file.string());
  ASSERT_FALSE(cfg);
  EXPECT_NE(cfg.error().message().find("\"decoy\""), std::string::npos) << cfg.error().message();
  std::filesystem::remove_all(dir);
}

// With h2 ALPN, anything other than a GET request line counts as HTTP/2, including a POST or TLS
// record bytes, and "GE" is too short to decide. Without ALPN, any input counts as HTTP/1, even
// the HTTP/2 preface. Empty input always needs more bytes.
TEST(Carrier, DetectedFromAlpnAndFirstBytes) {
  const struct {
    bool alpnH2;
    std::string_view bytes;
    Carrier want;
  } cases[] = {
      {true, "", Carrier::kNeedMore},
      {true, "PRI * HTTP/2.0\r\n", Carrier::kHttp2},
      {true, kH2Preface, Carrier::kHttp2},
      {true, "GE", Carrier::kNeedMore},
      {true, "GET / HTTP/1.1\r\n", Carrier::kHttp1},  // the raw carrier
      {true, "POST / HTTP/1.1\r\n", Carrier::kHttp2},
      {true, "\x16\x03\x01", Carrier::kHttp2},
      {false, "", Carrier::kNeedMore},
      {false, kH2Preface, Carrier::kHttp1},
      {false, "garbage", Carrier::kHttp1},
  };
  // quote() prints the bytes readably when a case fails.
  for (const auto& c : cases)
    EXPECT_EQ(detectCarrier(c.alpnH2, asBytes(c.bytes)), c.want) << c.alpnH2 << quote(c.bytes);
}

TEST(HttpRequest, Parses) {
  // The client builds the raw carrier's request head, and "tail" stands for bytes that follow it.
  // The host is given with a port, but only the name is expected back.
  const std::string text = carrier::buildRawRequest("example.com:8443", "/favicon.ico") + "tail";
  auto r = parseHttpRequest(asBytes(text));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->method, "GET");
  EXPECT_EQ((*r)->target, "/favicon.ico");
  EXPECT_EQ((*r)->host, "example.com");
  // headLen counts the head alone, so the four bytes of "tail" are excluded.
  EXPECT_EQ((*r)->headLen, text.size() - 4);
  EXPECT_TRUE((*r)->keepAlive);

  // A head without its closing blank line is not an error: the result holds an empty optional,
  // meaning that more bytes are needed.
  auto incomplete = parseHttpRequest(asBytes("GET / HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_TRUE(incomplete);
  EXPECT_FALSE(*incomplete);

  // HTTP/1.1 and the unknown 1.2 keep the connection alive unless they say close, while HTTP/1.0
  // closes unless it asks for keep-alive. A target in absolute form supplies the host, so no Host
  // header is needed.
  const struct {
    std::string_view text;
    bool keepAlive;
  } connection[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
      {"GET / HTTP/1.2\r\nHost: a\r\n\r\n", true},
      {"GET https://b:1/x?y HTTP/1.1\r\n\r\n", true},  // the absolute form names the host
  };
  for (const auto& c : connection) {
    auto req = parseHttpRequest(asBytes(c.text));
    ASSERT_TRUE(req && *req) << quote(c.text);
    EXPECT_EQ((*req)->keepAlive, c.keepAlive) << quote(c.text);
  }
  // A request line with no version is taken as HTTP/0.9 and flagged, not refused.
  auto http09 = parseHttpRequest(asBytes("GET /robots.txt\r\n"));
  ASSERT_TRUE(http09 && *http09);
  EXPECT_TRUE((*http09)->http09);
}

// What nginx refuses, how, and that garbage is refused at once rather than after a newline.
TEST(HttpRequest, RefusesAsNginxDoes) {
  // One byte past the limit, placed in the target for the URI cases and in a header value for the
  // header case.
  const std::string longLine(kMaxRequestLine + 1, 'a');
  const struct {
    std::string text;
    BadRequest want;
  } cases[] = {
      {"get / HTTP/1.1\r\nHost: a\r\n\r\n", BadRequest::kMalformed},
      {"\x16\x03\x01", BadRequest::kMalformed},
      {"GE\x01", BadRequest::kMalformed},
      {"GET / HTTP/1.1 extra\r\nHost: a\r\n\r\n", BadRequest::kMalformed},
      {"GET nopath HTTP/1.1\r\nHost: a\r\n\r\n", BadRequest::kMalformed},
      {"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", BadRequest::kMalformed},
      {"GET / HTTP/1.1\r\n\r\n", BadRequest::kMalformed},  // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", BadRequest::kMalformed},
      {"GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", BadRequest::kMalformed},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n", BadRequest::kMalformed},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       BadRequest::kMalformed},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
       BadRequest::kMalformed},
      {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", BadRequest::kVersion},
      {"GET /" + longLine + " HTTP/1.1\r\n", BadRequest::kUriTooLarge},
      {"GET /" + longLine, BadRequest::kUriTooLarge},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: " + longLine + "\r\n\r\n", BadRequest::kHeaderTooLarge},
  };
  // Cases: a lowercase method, TLS bytes and a control byte after a partial method are refused
  // before any line end; an extra token, a target without a slash, the asterisk form, no Host, two
  // Hosts, a header without a colon, a bad or repeated Content-Length and Content-Length with
  // chunked are malformed; HTTP/2.0 is a version error; and an overlong target fails even before
  // its line ends.
  for (const auto& c : cases) {
    auto r = parseHttpRequest(asBytes(c.text));
    ASSERT_FALSE(r) << quote(c.text);
    EXPECT_EQ(r.error().kind, c.want) << quote(c.text);
  }
}

// Pipelined requests with bodies (chunked too) come out the same whether the bytes arrive at once
// or one by one, and what follows the last one (a request not yet complete) is kept.
TEST(RequestReader, SplitsNowhereDifferently) {
  // Four requests in one stream: a 5-byte body, a chunked body with a chunk extension, a hex size
  // of 10 (16 bytes) and a trailer, then a GET without a body, then an unfinished head. The
  // expected order /a, /c, /b follows the stream, not the names.
  const std::string text =
      "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5;ext=1\r\nhello\r\n10\r\n0123456789abcdef\r\n0\r\nTrailer: v\r\n\r\n"
      "GET /b HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /d HTTP/1.1\r\nHo";
  // The whole stream, single bytes, and 7-byte reads that cut across request lines, chunk sizes
  // and CRLFs must all yield the same requests.
  for (std::size_t piece : {text.size(), std::size_t{1}, std::size_t{7}}) {
    RequestReader reader;
    std::vector<std::string> targets;
    for (std::size_t at = 0; at < text.size(); at += piece) {
      reader.feed(asBytes(std::string_view(text).substr(at, piece)));
      // next() gives an error, an empty optional (more bytes needed) or one request; draining
      // until it is empty means none are left waiting between feeds.
      for (;;) {
        auto next = reader.next();
        ASSERT_TRUE(next) << next.error().why;
        if (!*next) break;
        targets.push_back((*next)->target);
      }
    }
    EXPECT_EQ(targets, (std::vector<std::string>{"/a", "/c", "/b"})) << piece;
    // takeBuffered hands back the bytes of the unfinished fourth request, unparsed.
    EXPECT_EQ(asText(reader.takeBuffered()), "GET /d HTTP/1.1\r\nHo") << piece;
  }

  // A body the site will not read is not waited for.
  RequestReader upload;
  // A PUT announcing 9999999 bytes is returned at once, flagged bodyUnread, instead of waiting for
  // a body that never arrives.
  upload.feed(asBytes("PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 9999999\r\n\r\n"));
  auto next = upload.next();
  ASSERT_TRUE(next && *next);
  EXPECT_TRUE((*next)->bodyUnread);

  RequestReader badChunk;
  // "zz" is not a hex chunk size, so next() returns an error.
  badChunk.feed(asBytes("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"));
  EXPECT_FALSE(badChunk.next());
}

// The three accepted forms are the day-name comma form, the form with a full day name and a
// two-digit year, and the asctime form; the zone word is not read. 29 Feb passes in 2024 and fails
// in 2023. A space-padded day of "  4" gives 10 days, or 864000 s, before kWhen. A missing year,
// hour 24, missing seconds, a lowercase month or junk all give nullopt.
TEST(HttpDate, ReadsTheThreeFormsAsNginx) {
  constexpr std::int64_t kWhen = 1'700'000'000;  // Tue, 14 Nov 2023 22:13:20 GMT
  const struct {
    std::string_view text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"Tue, 14 Nov 2023 22:13:20 GMT", kWhen},
      {"Tuesday, 14-Nov-23 22:13:20 GMT", kWhen},
      {"Tue Nov 14 22:13:20 2023", kWhen},
      {"Tue,14 Nov 2023 22:13:20 XYZ", kWhen},  // the zone is not read
      {"Thu, 29 Feb 2024 00:00:00 GMT", 1'709'164'800},
      {"Wed, 29 Feb 2023 00:00:00 GMT", std::nullopt},
      {"Tue Nov  4 22:13:20 2023", kWhen - 10 * 86'400},
      {"Tue Nov 14 22:13:20", std::nullopt},
      {"Tue, 14 Nov 2023 24:13:20 GMT", std::nullopt},
      {"Tue, 14 Nov 2023 22:13", std::nullopt},
      {"Tue, 14 nov 2023 22:13:20 GMT", std::nullopt},
      {"soon", std::nullopt},
  };
  // Each result is compared as an optional, so a date that wrongly parses fails the check just as
  // a wrong value does.
  for (const auto& c : cases) EXPECT_EQ(parseHttpDate(c.text), c.want) << c.text;
}

// A body compressed piece by piece comes back whole, and before its end only full output
// buffers leave, so the pieces sent are nginx's.
TEST(Gzip, LeavesInFullBuffersAndInflatesToTheBody) {
  // 100000 bytes from a linear congruential step, each mapped to a character from 33 to 72 by 33 +
  // (x >> 16) % 40, so the data only partly compresses and its output spans many buffers.
  std::string body;
  std::uint32_t x = 1;
  for (int i = 0; i < 100'000; ++i) {
    x = x * 1'103'515'245u + 12'345u;
    body.push_back(static_cast<char>(33 + (x >> 16) % 40));
  }
  // The encoder is told the body's total size up front; each feed hands in one input piece and
  // fills a fresh `out`.
  GzipEncoder gzip(body.size());
  Bytes packed;
  std::size_t sizedPieces = 0;
  for (std::size_t at = 0; at < body.size(); at += GzipEncoder::kInputPiece) {
    const std::string_view piece = std::string_view(body).substr(at, GzipEncoder::kInputPiece);
    // Only the final piece is marked last, since 100000 need not be a multiple of kInputPiece.
    const bool last = at + piece.size() == body.size();
    Bytes out;
    ASSERT_TRUE(gzip.feed(asBytes(piece), last, out));
    if (!last) {
      // Before the last piece, output leaves only in whole multiples of kOutputBuffer; any partial
      // buffer waits for more input.
      EXPECT_EQ(out.size() % GzipEncoder::kOutputBuffer, 0u);
      if (!out.empty()) ++sizedPieces;
    }
    packed.insert(packed.end(), out.begin(), out.end());
  }
  EXPECT_TRUE(gzip.finished());
  // More than one sized, non-empty output before the end shows that the modulo check was actually
  // exercised.
  EXPECT_GT(sizedPieces, 1u);

  z_stream z{};
  // 16 + MAX_WBITS tells zlib to expect a gzip header and trailer around the deflate data.
  ASSERT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
  // One spare byte lets inflate reach the stream end with room left over; the resize then drops
  // exactly the unused avail_out bytes.
  std::string inflated(body.size() + 1, '\0');
  z.next_in = packed.data();
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(inflated.data());
  z.avail_out = static_cast<uInt>(inflated.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  inflated.resize(inflated.size() - z.avail_out);
  inflateEnd(&z);
  EXPECT_EQ(inflated, body);
}

// A query is dropped, %-escapes are decoded, repeated slashes collapse, "." and ".." segments
// resolve and a trailing slash stays. Climbing above the root, an encoded NUL, bad or short
// escapes and a target without a leading slash give nullopt.
TEST(Decoy, NormalizePath) {
  const struct {
    std::string_view target;
    std::optional<std::string> want;
  } cases[] = {
      {"/a/b.css?v=1", "/a/b.css"},
      {"/%41%2e", "/A."},
      {"//a///b/./c/", "/a/b/c/"},
      {"/a/%2e%2e/b", "/b"},
      {"/a/..", "/"},
      {"/../etc/passwd", std::nullopt},
      {"/%2e%2e/x", std::nullopt},
      {"/a%00b", std::nullopt},
      {"/%zz", std::nullopt},
      {"/%4", std::nullopt},
      {"relative", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizePath(c.target), c.want) << c.target;
}

TEST(Decoy, ErrorPagesAreNginxs) {
  EXPECT_EQ(errorPageBody(404),
            "<html>\r\n<head><title>404 Not Found</title></head>\r\n<body>\r\n<center><h1>404 Not "
            "Found</h1></center>\r\n<hr><center>nginx/1.22.1</center>\r\n</body>\r\n</html>\r\n");
  // Lengths as nginx 1.22 sends them.
  EXPECT_EQ(errorPageBody(400).size(), 157u);
  // Bodies are checked by length alone, except the 404 page above, which is checked byte for byte.
  EXPECT_EQ(errorPageBody(405).size(), 157u);
  EXPECT_EQ(errorPageBody(494).size(), 233u);
  EXPECT_EQ(errorPageBody(497).size(), 255u);
  EXPECT_EQ(errorPageBody(505).size(), 187u);
  // A header that is too large is answered as a plain 400, and a URI that is too large also closes
  // the connection.
  EXPECT_EQ(DecoySite::refusal(BadRequest::kHeaderTooLarge).status, 400);
  EXPECT_TRUE(DecoySite::refusal(BadRequest::kUriTooLarge).closeConnection);
}

// Every cover path of the built-in site is a 200 the client's own parser accepts, body included.
TEST(Decoy, BuiltInCoverAnswersFitTheClientsBuffer) {
  // A DecoySite built without a directory serves the built-in pages, and an empty
  // missingCoverPaths means it answers every path in wire::kCoverPaths.
  DecoySite site;
  EXPECT_TRUE(site.missingCoverPaths().empty());
  const Headers none;
  for (auto path : wire::kCoverPaths) {
    const DecoyResponse r = site.respond({"GET", path, "h", &none});
    ASSERT_EQ(r.status, 200) << path;
    // "TUNNEL" stands for tunnel bytes that follow the response on the same connection; head, body
    // and these bytes together must stay under the client's raw response limit.
    const std::string wire = DecoySite::serializeHead(r, true) + r.body + "TUNNEL";
    ASSERT_LT(wire.size(), carrier::kRawResponseLimit);
    auto head = carrier::parseRawResponse(asBytes(wire));
    ASSERT_TRUE(head && *head) << path;
    // bodyEnd must fall exactly where "TUNNEL" begins, so the client's parser reads the body
    // length correctly and leaves the tunnel bytes untouched.
    EXPECT_EQ(wire.substr((*head)->bodyEnd), "TUNNEL") << path;
  }
  // A directory without its slash redirects (301), with its slash but no index is forbidden (403),
  // and an unknown path is 404.
  EXPECT_EQ(site.respond({"GET", "/assets", "h", &none}).status, 301);
  EXPECT_EQ(site.respond({"GET", "/assets/", "h", &none}).status, 403);
  EXPECT_EQ(site.respond({"GET", "/nope", "h", &none}).status, 404);
}

TEST(Decoy, DirectorySiteAnswersAsNginx) {
  namespace fs = std::filesystem;
  // The process id in the name keeps concurrent runs from sharing one directory.
  const auto base = fs::temp_directory_path() / fmt::format("vestral-decoy-{}", ::getpid());
  fs::create_directories(base / "site" / "docs");
  fs::create_directories(base / "site" / "empty");
  std::ofstream(base / "site" / "index.html") << "<p>home</p>";
  std::ofstream(base / "site" / "docs" / "index.htm") << "docs";
  std::ofstream(base / "site" / "a.CSS") << "a{}";
  std::ofstream(base / "site" / "data") << "0123456789";
  std::ofstream(base / "secret.txt") << "secret";
  // leak.txt sits inside the site but points to a file outside it; it must be answered as not
  // found.
  fs::create_symlink(base / "secret.txt", base / "site" / "leak.txt");
  struct stat st {};
  ASSERT_EQ(::stat((base / "site" / "data").c_str(), &st), 0);
  // The ETag is the file's mtime seconds in hex, then its size in hex: "a" for the 10 bytes of
  // "0123456789".
  const std::string etag = fmt::format("\"{:x}-a\"", st.st_mtim.tv_sec);

  // 8443 is the port used in redirect Location headers.
  DecoySite site((base / "site").string(), 8443);
  const struct {
    std::string_view method;
    std::string_view target;
    Headers headers;
    int status;
    std::string_view contentType;
    bool close;
  } cases[] = {
      {"GET", "/", {}, 200, "text/html", false},
      {"HEAD", "/index.html?x=1", {}, 200, "text/html", false},
      {"GET", "/docs/", {}, 200, "text/html", false},
      {"GET", "/docs", {}, 301, "text/html", false},
      {"GET", "/empty/", {}, 403, "text/html", false},
      {"GET", "/a.CSS", {}, 200, "text/css", false},
      {"GET", "/data", {}, 200, "application/octet-stream", false},
      {"GET", "/data", {{"if-none-match", etag}}, 304, "", false},
      {"GET", "/data", {{"range", "bytes=2-4"}}, 206, "application/octet-stream", false},
      {"GET", "/leak.txt", {}, 404, "text/html", false},
      {"GET", "/nope", {}, 404, "text/html", false},
      {"POST", "/nope", {}, 404, "text/html", false},
      {"POST", "/", {}, 405, "text/html", false},
      {"FOO", "/data", {}, 405, "text/html", false},
      {"TRACE", "/", {}, 405, "text/html", true},
      {"GET", "/%2e%2e/secret.txt", {}, 400, "text/html", true},
  };
  // Cases: "/" and the docs directory serve their index files; a directory without a slash gives
  // 301 and one without an index gives 403; an uppercase ".CSS" still maps to text/css; an
  // extensionless file is served as octet-stream; a matching If-None-Match gives 304 with no type;
  // a range gives 206; the symlink gives 404; POST gives 404 on a missing path and 405 on an
  // existing one; unknown methods give 405, and TRACE also closes; a traversal gives 400 and
  // closes.
  for (const auto& c : cases) {
    const DecoyResponse r = site.respond({c.method, c.target, "example.com", &c.headers});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.contentType, c.contentType) << c.method << " " << c.target;
    EXPECT_EQ(r.closeConnection, c.close) << c.method << " " << c.target;
  }
  const Headers none;
  // The redirect adds the slash, keeps the query, and uses the request's host with the configured
  // port.
  EXPECT_EQ(site.respond({"GET", "/docs?q", "example.com", &none}).location,
            "https://example.com:8443/docs/?q");
  // "bytes=2-4" is inclusive: 3 bytes starting at offset 2 of the 10-byte file.
  const Headers range = {{"range", "bytes=2-4"}};
  const DecoyResponse partial = site.respond({"GET", "/data", "h", &range});
  EXPECT_EQ(partial.contentLength, 3u);
  EXPECT_EQ(partial.fileOffset, 2u);
  // Content-Range is the last trailing header of a 206 answer.
  EXPECT_EQ(partial.trailing.back().second, "bytes 2-4/10");
  // A file's body is left on disk, to be streamed.
  const DecoyResponse file = site.respond({"GET", "/data", "h", &none});
  EXPECT_TRUE(file.body.empty());
  EXPECT_EQ(file.file, fs::canonical(base / "site" / "data").string());
  EXPECT_EQ(file.trailing.front().second, etag);
  // The cover paths this site lacks, named.
  auto missing = site.missingCoverPaths();
  // Of the cover paths, only "/" and "/index.html" exist in this directory.
  EXPECT_EQ(missing.size(), wire::kCoverPaths.size() - 2);  // "/" and "/index.html" are there
  EXPECT_EQ(missing.front(), "/api/v1/status");
  fs::remove_all(base);
}

// Two known users with kUser second, the user whose id encodes every packet, and a fixed server
// clock in seconds.
class Decoder : public ::testing::Test {
 protected:
  std::vector<auth::UUID> users{*auth::ParseUUID(kOther), *auth::ParseUUID(kUser)};
  auth::UUID user = users[1];
  std::int64_t now = 1'800'000'000;

  // Encodes a TCP handshake to port 8080 with the given address and timestamp.
  wire::EncodedHandshake encode(std::uint8_t addrType, Bytes addr, std::int64_t ts) {
    wire::HandshakePayload p{ts, wire::kCommandTcp, addrType, std::move(addr), 8080};
    auto e = wire::EncodeHandshake(user, p);
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a helper that returns a
    // value.
    EXPECT_TRUE(e);
    return *e;
  }
};

// Each address type round-trips, including a domain of 255 bytes, and the user found is index 1,
// the position of kUser.
TEST_F(Decoder, FindsUserAndDestinationForEveryAddressType) {
  const struct {
    std::uint8_t type;
    Bytes addr;
  } cases[] = {
      {wire::kAddrIPv4, {127, 0, 0, 1}},
      {wire::kAddrIPv6, Bytes(16, 0xab)},
      {wire::kAddrDomain, Bytes{'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't'}},
      {wire::kAddrDomain, Bytes(255, 'a')},
  };
  for (const auto& c : cases) {
    // Each round encodes afresh; per the existing note, this varies the prefix length before the
    // decoder sees it.
    for (int round = 0; round < 8; ++round) {  // different prefix lengths
      auto e = encode(c.type, c.addr, now - 100);
      Bytes wire = e.packet;
      // Three extra bytes follow the packet, so `consumed` must stop at the packet's end and leave
      // them for the frame layer.
      wire.insert(wire.end(), {1, 2, 3});  // frame bytes behind the packet
      wire::HandshakeDecoder d(users);
      auto o = d.decode(wire, now);
      ASSERT_EQ(o.state, wire::HandshakeDecoder::State::kAccepted) << o.reason;
      EXPECT_EQ(o.accepted.user, 1u);
      EXPECT_EQ(o.accepted.payload.Addr, c.addr);
      EXPECT_EQ(o.accepted.payload.Port, 8080);
      EXPECT_EQ(o.accepted.salt, e.salt);
      EXPECT_EQ(o.accepted.consumed, e.packet.size());
    }
  }
}

// Prefixes of 1, 8, 15 and so on up to the packet's length all need more bytes, and the same
// decoder then accepts the whole packet; the partial calls do not leave it rejecting.
TEST_F(Decoder, WaitsForSplitPacket) {
  auto e = encode(wire::kAddrDomain, Bytes(40, 'x'), now);
  wire::HandshakeDecoder d(users);
  for (std::size_t n = 1; n < e.packet.size(); n += 7) {
    auto o = d.decode(ByteView(e.packet).first(n), now);
    ASSERT_EQ(o.state, wire::HandshakeDecoder::State::kNeedMore) << n;
  }
  EXPECT_EQ(d.decode(e.packet, now).state, wire::HandshakeDecoder::State::kAccepted);
}

// A packet from kUser fails against a decoder that knows only kOther, with "no user matched" as
// its reason.
TEST_F(Decoder, RefusesStrangersStaleTimesAndGarbage) {
  auto fresh = encode(wire::kAddrIPv4, {1, 2, 3, 4}, now);
  std::vector<auth::UUID> others{users[0]};
  auto stranger = wire::HandshakeDecoder(others).decode(fresh.packet, now);
  EXPECT_EQ(stranger.state, wire::HandshakeDecoder::State::kRejected);
  EXPECT_NE(stranger.reason.find("no user matched"), std::string::npos);

  // Far off, the timestamp cannot even tell the right key from a wrong one.
  EXPECT_EQ(wire::HandshakeDecoder(users)
                .decode(encode(wire::kAddrIPv4, {1, 2, 3, 4}, now - 100000).packet, now)
                .state,
            wire::HandshakeDecoder::State::kRejected);
  // 121 s off in either direction, or an hour behind, is refused, with the timestamp named as the
  // reason.
  for (std::int64_t skew : {-121, 121, 3600}) {
    auto o = wire::HandshakeDecoder(users).decode(
        encode(wire::kAddrIPv4, {1, 2, 3, 4}, now - skew).packet, now);
    EXPECT_EQ(o.state, wire::HandshakeDecoder::State::kRejected) << skew;
    EXPECT_NE(o.reason.find("timestamp"), std::string::npos) << o.reason;
  }
  // Exactly 120 s off either way is accepted, so the window includes its bounds.
  for (std::int64_t skew : {-120, 120}) {
    auto o = wire::HandshakeDecoder(users).decode(
        encode(wire::kAddrIPv4, {1, 2, 3, 4}, now - skew).packet, now);
    EXPECT_EQ(o.state, wire::HandshakeDecoder::State::kAccepted) << skew;
  }

  // Flipping one bit of the last byte makes the packet fail.
  Bytes tampered = fresh.packet;
  tampered.back() ^= 1;
  EXPECT_EQ(wire::HandshakeDecoder(users).decode(tampered, now).state,
            wire::HandshakeDecoder::State::kRejected);
  // A buffer of kMaxHandshakeLen bytes that decodes for no user is refused rather than waited on.
  EXPECT_EQ(wire::HandshakeDecoder(users).decode(Bytes(wire::kMaxHandshakeLen, 0x41), now).state,
            wire::HandshakeDecoder::State::kRejected);
}

// deriveKey returns a checked result, dereferenced here; the fast path must give the same key for
// salts around the 64-byte mark, for both labels and for an empty info.
TEST(DeriveKeyFast, MatchesHkdf) {
  const auth::UUID uuid = *auth::ParseUUID(kUser);
  for (std::size_t len : {1, 16, 64, 65, 100}) {
    const Bytes salt(len, 7);
    for (std::string_view info : {wire::kHandshakeLabel, wire::kResponseLabel, std::string_view()}) {
      EXPECT_EQ(wire::deriveKeyFast(uuid, salt, info), *wire::deriveKey(uuid, salt, info))
          << len << " " << info;
    }
  }
}

// Keys a and b differ only in byte 27. Each first insert returns true and a repeat returns false;
// a sweep at ttl minus 1 s keeps both, a sweep at exactly ttl drops both, and a is then accepted
// again.
TEST(ReplayCache, ForgetsOnlyAfterItsLifetime) {
  wire::ReplayCache cache;
  const auto t0 = wire::ReplayCache::Clock::now();
  const auto ttl = wire::replayCacheTTL;
  wire::ReplayKey a{};
  wire::ReplayKey b{};
  b[27] = 1;
  EXPECT_TRUE(cache.checkAndInsert(a, t0));
  EXPECT_TRUE(cache.checkAndInsert(b, t0));
  EXPECT_FALSE(cache.checkAndInsert(a, t0 + ttl - std::chrono::seconds(1)));
  cache.sweep(t0 + ttl - std::chrono::seconds(1));
  EXPECT_EQ(cache.size(), 2u);
  cache.sweep(t0 + ttl);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_TRUE(cache.checkAndInsert(a, t0 + ttl));
}

// A packet stamped 120 s ahead of the server's clock is acceptable from its arrival until 240 s
// later: a replay anywhere in that span, after sweeps, is still refused.
TEST_F(Decoder, ReplayRefusedForTheWholeTimestampWindow) {
  const auto packet = encode(wire::kAddrIPv4, {1, 2, 3, 4}, now + 120).packet;
  wire::ReplayCache cache;
  const auto t0 = wire::ReplayCache::Clock::now();
  // Decodes the same packet with the server clock `later` seconds on, then sweeps and inserts at
  // the matching cache time, as a live server would.
  auto accept = [&](std::int64_t later) {
    auto o = wire::HandshakeDecoder(users).decode(packet, now + later);
    EXPECT_EQ(o.state, wire::HandshakeDecoder::State::kAccepted) << later << ": " << o.reason;
    const auto at = t0 + std::chrono::seconds(later);
    cache.sweep(at);
    return cache.checkAndInsert(o.accepted.replayKey, at);
  };
  EXPECT_TRUE(accept(0));
  // The stamp is 120 s ahead, so arrivals from now to now + 240 s all stay within ±120 s. The
  // replay at 240 s still finds the entry after a sweep at t0 + 240 s, so the cache keeps keys for
  // longer than 240 s.
  for (std::int64_t later : {1, 151, 239, 240}) EXPECT_FALSE(accept(later)) << later;
}

TEST(Destination, PrivateRangesAndTheirIPv6Forms) {
  // Builds a 16-byte address with `head` at the start, `tail` at the end and zeros in between.
  const auto v6 = [](std::initializer_list<std::uint8_t> head, std::initializer_list<std::uint8_t> tail) {
    Bytes a(16, 0);
    std::copy(head.begin(), head.end(), a.begin());
    std::copy(tail.begin(), tail.end(), a.end() - static_cast<std::ptrdiff_t>(tail.size()));
    return a;
  };
  const struct {
    Bytes addr;
    bool isPrivate;
  } cases[] = {
      {{127, 0, 0, 1}, true},      {{127, 255, 1, 2}, true},   {{10, 1, 2, 3}, true},
      {{172, 16, 0, 1}, true},     {{172, 31, 255, 1}, true},  {{172, 32, 0, 1}, false},
      {{172, 15, 0, 1}, false},    {{192, 168, 1, 1}, true},   {{192, 169, 1, 1}, false},
      {{169, 254, 169, 254}, true}, {{100, 64, 0, 1}, true},   {{100, 127, 255, 1}, true},
      {{100, 128, 0, 1}, false},   {{100, 63, 0, 1}, false},   {{0, 0, 0, 0}, true},
      {{8, 8, 8, 8}, false},       {{1, 2, 3}, true},
      {v6({}, {1}), true},  // ::1
      {v6({}, {}), true},   // ::
      {v6({0xfe, 0x80}, {1}), true},
      {v6({0xfe, 0xc0}, {1}), true},
      {v6({0xfc}, {1}), true},
      {v6({0xfd, 0x12}, {1}), true},
      {v6({}, {0xff, 0xff, 127, 0, 0, 1}), true},
      {v6({}, {0xff, 0xff, 10, 0, 0, 1}), true},
      {v6({}, {0xff, 0xff, 8, 8, 8, 8}), false},
      {v6({}, {192, 168, 0, 1}), true},  // IPv4-compatible
      {v6({0x20, 0x01, 0x0d, 0xb8}, {1}), false},
      {v6({0x20, 0x01}, {0xff, 0xff, 127, 0, 0, 1}), false},
  };
  // The cases check 172.16/12, 192.168/16 and 100.64/10 just inside and outside their bounds, and
  // a 3-byte address counts as private. IPv4-mapped and IPv4-compatible forms take the verdict of
  // their IPv4 part, while the same tail under a 2001 prefix is not private. {::02x} prints each
  // byte as two hex digits.
  for (const auto& c : cases) EXPECT_EQ(isPrivateAddress(c.addr), c.isPrivate) << fmt::format("{::02x}", c.addr);
}

TEST(ConnectionLimits, PerAddressTotalAndFailures) {
  using V = ConnectionLimits::Verdict;
  // As the steps below show: 5 connections in all, 3 per address, and 2 failed handshakes before
  // an address is blocked.
  ConnectionLimits limits(5, 3, 2);
  const auto t0 = ConnectionLimits::Clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limits.admit("a", t0), V::kAdmitted);
  EXPECT_EQ(limits.admit("a", t0), V::kAddressFull);
  EXPECT_EQ(limits.admit("b", t0), V::kAdmitted);
  EXPECT_EQ(limits.admit("c", t0), V::kAdmitted);
  // "a" holds 3 and "b" and "c" one each, so the total of 5 is reached before "d"'s per-address
  // limit.
  EXPECT_EQ(limits.admit("d", t0), V::kServerFull);
  limits.release("a");
  EXPECT_EQ(limits.open(), 4u);
  // Releasing one of "a"'s connections frees a place in the total.
  EXPECT_EQ(limits.admit("d", t0), V::kAdmitted);

  // Two failed handshakes within a minute shut the address out until the minute is over.
  // Its connections still open are no longer searched for handshakes either.
  limits.noteFailedHandshake("b", t0);
  EXPECT_FALSE(limits.blocked("b", t0));
  limits.noteFailedHandshake("b", t0 + std::chrono::seconds(10));
  EXPECT_TRUE(limits.blocked("b", t0 + std::chrono::seconds(10)));
  EXPECT_FALSE(limits.blocked("c", t0 + std::chrono::seconds(10)));
  limits.release("b");
  // The block outlives the address's connections.
  EXPECT_EQ(limits.admit("b", t0 + std::chrono::seconds(20)), V::kAddressBlocked);
  limits.sweep(t0 + std::chrono::seconds(30));
  EXPECT_EQ(limits.admit("b", t0 + std::chrono::seconds(30)), V::kAddressBlocked);
  // The block lifts at t0 + kFailureWindow, counted from the first failure, not from the second at
  // t0 + 10 s; the sweep at 30 s did not lift it earlier.
  EXPECT_FALSE(limits.blocked("b", t0 + ConnectionLimits::kFailureWindow));
  EXPECT_EQ(limits.admit("b", t0 + ConnectionLimits::kFailureWindow), V::kAdmitted);
}

// Each checked limit gives a fixed value; even a limit of 10 yields 16.
TEST(ConnectionLimits, DefaultLeavesRoomForDestinations) {
  EXPECT_EQ(defaultMaxConnections(512), 224u);
  EXPECT_EQ(defaultMaxConnections(1024), 480u);
  EXPECT_EQ(defaultMaxConnections(10), 16u);
}

// offset is where the frame's 9-byte header starts within 16384-byte records. The payload length
// is chosen so header and payload end on a record boundary if one is within reach: from 13 with
// most 16384, 16384 - 13 - 9 = 16362; from 0 with most 5000, 9 + 5000 never reaches a boundary, so
// all 5000 is taken.
TEST(TunnelFrames, EndWhereFullTlsRecordsEnd) {
  struct Case {
    std::size_t offset, most, want;
  };
  const Case cases[] = {
      {0, 262144, 262135},  // a peer taking large frames: one frame, sixteen full records
      {0, 16384, 16375},    // a peer taking 16 KiB frames: one frame a record
      {16384, 16384, 16375},
      {13, 16384, 16362},    // a WINDOW_UPDATE ahead of it in the batch
      {16370, 16384, 5},     // the rest of a record, then the next frame starts the next one
      {0, 5000, 5000},       // a window nearly shut: no boundary in reach
      {100, 16200, 16200},
      {0, 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tunnelFrameLength(c.offset, c.most), c.want) << c.offset << " " << c.most;
  }
  // Frames taken one after another from any start fill every record but the last.
  for (std::size_t start : {0u, 13u, 9000u, 16383u}) {
    for (std::size_t most : {16384u, 65536u, 262144u}) {
      std::size_t at = start;
      for (int i = 0; i < 40; ++i) {
        const std::size_t n = tunnelFrameLength(at, most);
        ASSERT_GE(n, 1u);
        ASSERT_LE(n, most);
        // Each frame advances by its 9-byte header plus its payload, and every frame end must land
        // on a record boundary.
        at += 9 + n;
        EXPECT_EQ(at % 16384, 0u) << start << " " << most << " frame " << i;
      }
    }
  }
}

TEST(HpackWalker, TellsABlockThatEndsInsideARepresentation) {
  struct Case {
    std::string_view block;
    bool inside;
    bool tooLong = false;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {""sv, false},
      {"\x82\x86\x84"sv, false},             // indexed fields
      {"\xff"sv, true},                        // an index whose integer goes on
      {"\xff\xff\xff\xff"sv, true},             // three more bytes of it
      {"\x00\x7f\x80\x80\x00"sv, true},         // the longest length nginx takes, no name
      {"\x00\x7f\x80\x80\x80\x00"sv, false},     // one byte longer: not a cut, another error
      {"\xff\xff\xff\xff\xff"sv, false},
      {"\x3f"sv, true},                        // a table size update, cut
      {"\x3f\xe1\x1f"sv, false},
      {"\x44\x01/"sv, false},                   // literal, indexed name
      {"\x44"sv, true},                        // its value missing
      {"\x44\x05/a"sv, true},                   // its value short
      {"\x40\x01" "a\x01" "b"sv, false},      // literal, new name
      {"\x40\x01" "a"sv, true},               // its value missing
      {"\x40\x01" "a\x00"sv, false},          // an empty value
      {"\x00\x7f"sv, true},                     // name length going on
      {"\x10\x81" "a\x81" "b"sv, false},      // never indexed, Huffman bit set
      {"\x0f\x10\x00"sv, false},                // without indexing, index 31
      {"\x0f"sv, true},
      {"\x40\x7f\x81\x3f"sv, true},            // a name of 8192 bytes, none there
      {"\x40\x7f\x82\x3f"sv, false, true},     // 8193: past nginx's field limit
      {"\x40\x01" "a\xff\x82\x3f"sv, false, true},  // a Huffman value of 8193 bytes as sent
  };
  // Fed one byte at a time; inside() says whether the block stopped partway through a
  // representation, and tooLong() whether a string length passed the field limit.
  for (const auto& c : cases) {
    HpackWalker walker;
    for (const char b : c.block) walker.feed(static_cast<std::uint8_t>(b));
    EXPECT_EQ(walker.inside(), c.inside) << quote(c.block);
    EXPECT_EQ(walker.tooLong(), c.tooLong) << quote(c.block);
  }
  // Whole representations, fed together, leave the walker between them.
  HpackWalker walker;
  for (const char b : "\x40\x03" "abc\x02" "de\x82\x3f\xe1\x1f"sv) {
    walker.feed(static_cast<std::uint8_t>(b));
  }
  EXPECT_FALSE(walker.inside());
  walker.feed(0x44);
  EXPECT_TRUE(walker.inside());
  walker.reset();
  EXPECT_FALSE(walker.inside());
}

// A header block as nghttp2 decodes it, a "name: value" line per field; "<refused>" if it
// refuses the block.
std::string inflate(ByteView block) {
  nghttp2_hd_inflater* inflater = nullptr;
  nghttp2_hd_inflate_new(&inflater);
  std::string fields;
  for (;;) {
    nghttp2_nv nv{};
    int flags = 0;
    // The last argument marks the block as complete; each call consumes n bytes and may emit one
    // field.
    const auto n = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, block.data(), block.size(), 1);
    if (n < 0) {
      fields = "<refused>";
      break;
    }
    // Advancing by n before the next call keeps bytes from being decoded twice.
    block = block.subspan(static_cast<std::size_t>(n));
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
      fields += fmt::format("{}: {}\n",
                            std::string_view(reinterpret_cast<char*>(nv.name), nv.namelen),
                            std::string_view(reinterpret_cast<char*>(nv.value), nv.valuelen));
    }
    // FINAL means the whole block has been decoded; a negative return above ends the loop early as
    // "<refused>".
    if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) break;
  }
  nghttp2_hd_inflate_del(inflater);
  return fields;
}

// trimHuffmanPadding gives nullopt when no Huffman string has 8 or more bits of padding; otherwise
// it drops whole padding bytes and lowers each length, so the decoder accepts the same fields.
TEST(HuffmanPadding, SurplusGoesAndTheFieldsStayTheSame) {
  using namespace std::string_view_literals;
  using namespace std::string_literals;
  // Huffman codes: "a" is 00011, "ab" 00011 100011, "aax" 00011 00011 1111001; 0x18c6318c63 is
  // eight "a"s exactly.
  std::string longA;
  // 25 copies of five bytes give 125 bytes, or 200 "a"s. Adding two bytes makes 127, which needs
  // the two-byte length \xff\x00, and trimming to 126 fits in the single byte \xfe. Adding five
  // bytes makes 130 (\xff\x03), trimmed to 127 (\xff\x00).
  for (int i = 0; i < 25; ++i) longA += "\x18\xc6\x31\x8c\x63"sv;
  struct Case {
    std::string block;
    std::optional<std::string> trimmed;  // nullopt: nothing to drop
    std::string fields;                  // what nghttp2 makes of the result; empty: not checked
  };
  const Case cases[] = {
      {"\x41\x81\x1f", std::nullopt, ":authority: a\n"},                 // 3 bits of padding
      {"\x41\x82\x1f\xff", "\x41\x81\x1f", ":authority: a\n"},           // 11 bits
      {"\x41\x81\xff", "\x41\x80", ":authority: \n"},                    // 8 bits, no symbol
      {"\x41\x83\xff\xff\xff", "\x41\x80", ":authority: \n"},            // 24 bits, no symbol
      {"\x41\x84\x18\xfc\xff\xff", "\x41\x83\x18\xfc\xff", ":authority: aax\n"},  // 15 bits
      {"\x41\x85\x1c\x7f\xff\xff\xff", "\x41\x82\x1c\x7f", ":authority: ab\n"},  // 29 bits
      {"\x41\x84\xff\xff\xff\xff", std::nullopt, "<refused>"},           // EOS, then 2 ones
      {"\x41\x81\x18", std::nullopt, "<refused>"},                       // padding not ones
      {"\x41\x02\xff\xff", std::nullopt, ""},                            // not Huffman-coded
      // A new name and its value, both padded.
      {"\x40\x82\x1f\xff\x83\xff\xff\xff"s, "\x40\x81\x1f\x80"s, "a: \n"},
      // Indexed fields and a table size update pass as they are.
      {"\x3f\xe1\x1f\x82\x41\x82\x1f\xff", "\x3f\xe1\x1f\x82\x41\x81\x1f",
       ":method: GET\n:authority: a\n"},
      // A string that runs past the fragment's end stays; the one before it is trimmed.
      {"\x41\x82\x1f\xff\x41\x85\x1c\x7f", "\x41\x81\x1f\x41\x85\x1c\x7f", ""},
      // After an integer longer than nginx reads, nothing more is looked at.
      {"\x41\x82\x1f\xff\xff\xff\xff\xff\xff\x41\x82\x1f\xff",
       "\x41\x81\x1f\xff\xff\xff\xff\xff\x41\x82\x1f\xff", ""},
      // A length of 127 takes two bytes, 126 one; 130 and 127 both take two.
      {"\x41\xff\x00"s + longA + "\x1f\xff", "\x41\xfe"s + longA + "\x1f",
       ":authority: " + std::string(201, 'a') + "\n"},
      {"\x41\xff\x03"s + longA + "\x1c\x7f\xff\xff\xff", "\x41\xff\x00"s + longA + "\x1c\x7f",
       ":authority: " + std::string(200, 'a') + "ab\n"},
  };
  // The trimmed bytes are compared in quoted form so failures print readably; fields are checked
  // by decoding the trimmed block, or the original when nothing was trimmed.
  for (const auto& c : cases) {
    const auto trimmed = trimHuffmanPadding(asBytes(c.block));
    ASSERT_EQ(trimmed.has_value(), c.trimmed.has_value()) << quote(c.block);
    if (trimmed) {
      EXPECT_EQ(quote(std::string(trimmed->begin(), trimmed->end())), quote(*c.trimmed));
    }
    if (!c.fields.empty()) {
      EXPECT_EQ(inflate(trimmed ? ByteView(*trimmed) : asBytes(c.block)), c.fields)
          << quote(c.block);
    }
  }
}

// A 9-byte HTTP/2 frame header: a 24-bit big-endian length, type, flags, then a stream id with
// only its low byte set, so stream ids here stay under 256.
std::string h2Frame(std::uint8_t type, std::uint8_t flags, std::uint8_t stream,
                    std::string_view payload) {
  const auto n = payload.size();
  return std::string{static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n),
                     static_cast<char>(type), static_cast<char>(flags), 0, 0, 0,
                     static_cast<char>(stream)} +
         std::string(payload);
}

// What nghttp2 is given of `reads`, each arriving on its own: "<ack>" marks where it is to take
// our SETTINGS as acknowledged, "<cut>" a header block found cut inside a representation and
// "<too long>" one with a string past the field limit, after which nothing more is fed.
std::string filtered(const std::vector<std::string>& reads, std::uint32_t maxFrame = 16777215) {
  H2FrameFilter filter(maxFrame);
  std::string fed;
  // Both callbacks answer true for any argument.
  const auto yes = [](std::int32_t) { return true; };
  for (const auto& read : reads) {
    ByteView piece = asBytes(read);
    while (!piece.empty()) {
      // taken is how much of the read the step used; feed may differ from those bytes when frames
      // are changed.
      const auto step = filter.next(piece, yes, yes);
      EXPECT_FALSE(step.settingsFirst);
      piece = piece.subspan(step.taken);
      fed.append(step.feed.begin(), step.feed.end());
      if (step.settingsTaken) fed += "<ack>";
      // A cut or too-long block stops everything, including later reads.
      if (step.blockCut) return fed + (step.stringTooLong ? "<too long>" : "<cut>");
    }
  }
  return fed;
}

// The same, `input` arriving in reads of `chunk` bytes.
std::string filtered(std::string_view input, std::size_t chunk) {
  std::vector<std::string> reads;
  for (std::size_t at = 0; at < input.size(); at += chunk)
    reads.emplace_back(input.substr(at, chunk));
  return filtered(reads);
}

// SETTINGS is type 4, and flag 1 marks an acknowledgement. HEADERS flags 0x2d combine priority,
// padded, end-headers and end-stream. The prefix gives a pad length of 3 and a 5-byte priority,
// and the three trailing zero bytes are the padding.
TEST(H2FrameFilter, AcknowledgesOurSettingsAndTrimsHuffmanPaddingInWholeFrames) {
  using namespace std::string_literals;
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const std::string settings = h2Frame(4, 0, 0, "\x00\x04\x00\x00\xff\xff"s);
  const std::string ack = h2Frame(4, 1, 0, "");
  // Padded, with a priority, its :authority "a" padded with 11 ones.
  const std::string prefix = "\x03\x00\x00\x00\x00\x0f"s;
  // The trimmed frame is one byte shorter, and h2Frame lowers its length field to match.
  const std::string headers = h2Frame(1, 0x2d, 1, prefix + "\x82\x41\x82\x1f\xff\x00\x00\x00"s);
  const std::string trimmed = h2Frame(1, 0x2d, 1, prefix + "\x82\x41\x81\x1f\x00\x00\x00"s);
  // A CONTINUATION that starts inside a string, with a padded one after it.
  const std::string opening = h2Frame(1, 0, 3, "\x82\x40\x01x\x03" "ab"s);
  const std::string rest = h2Frame(9, 4, 3, "c\x41\x82\x1f\xff"s);
  const std::string restTrimmed = h2Frame(9, 4, 3, "c\x41\x81\x1f"s);
  const std::string input = preface + settings + ack + headers + ack + opening + rest;
  // Acknowledgements go; nginx takes a SETTINGS with any other flag beside as a SETTINGS.
  EXPECT_EQ(quote(filtered(input, input.size())),
            quote(preface + settings + "<ack>" + trimmed + opening + restTrimmed));
  // Frames that come in pieces keep their padding.
  EXPECT_EQ(quote(filtered(input, 7)),
            quote(preface + settings + "<ack>" + headers + opening + rest));
  // Flag 0x81 is an acknowledgement plus another bit: the ack bit is cleared and the frame passes
  // as a SETTINGS marked "<ack>". The ack on stream 1 passes unchanged.
  EXPECT_EQ(quote(filtered(preface + h2Frame(4, 0x81, 0, "") + h2Frame(4, 1, 1, ""), 100)),
            quote(preface + h2Frame(4, 0x80, 0, "") + "<ack>" + h2Frame(4, 1, 1, "")));
}

// When a padded string runs from one frame into the next, a stream read all at once has its frames
// joined into one HEADERS that ends the block (flags 1 | 4 = 5), trimmed; read frame by frame, the
// frames pass as they are.
TEST(H2FrameFilter, JoinsAWholeBlockWhosePaddingGoesOnIntoTheNextFrame) {
  using namespace std::string_literals;
  const std::string opening = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"s + h2Frame(4, 0, 0, "");
  // :authority "a" with 11 bits of padding is "\x41\x82\x1f\xff", without the surplus
  // "\x41\x81\x1f"; "" with 24 bits is "\x41\x83\xff\xff\xff", "\x41\x80" without.
  struct Case {
    std::string_view name;
    std::vector<std::string> frames;
    std::string joined;  // the block as nghttp2 gets it; empty: frame by frame, as if read apart
    std::string_view ending = "";  // how the filtered frames end
    std::uint32_t maxFrame = 16777215;
  };
  const std::string priority = "\x00\x00\x00\x00\x0f"s;
  // Joining is not done for a CONTINUATION on another stream or with the padded flag, for a frame
  // in between, for a block not ended, for a pad length of 5 with only 4 bytes left, for trouble
  // after the string, or when the joined payload (nine bytes here) exceeds maxFrame 8.
  const Case cases[] = {
      {"a string from the HEADERS into its CONTINUATION",
       {h2Frame(1, 1, 1, "\x82\x41\x82\x1f"s), h2Frame(9, 4, 1, "\xff")},
       h2Frame(1, 5, 1, "\x82\x41\x81\x1f")},
      {"a string across two CONTINUATIONs",
       {h2Frame(1, 0, 1, "\x82\x41\x83\xff"), h2Frame(9, 0, 1, "\xff"),
        h2Frame(9, 4, 1, "\xff\x84")},
       h2Frame(1, 4, 1, "\x82\x41\x80\x84")},
      {"an empty HEADERS fragment",
       {h2Frame(1, 0, 1, ""), h2Frame(9, 0, 1, "\x82\x41\x82\x1f"), h2Frame(9, 4, 1, "\xff")},
       h2Frame(1, 4, 1, "\x82\x41\x81\x1f")},
      // The HEADERS frame's padding goes, its priority stays.
      {"padded and with a priority",
       {h2Frame(1, 0x29, 1, "\x02"s + priority + "\x82\x41\x82\x1f\x00\x00"s),
        h2Frame(9, 4, 1, "\xff")},
       h2Frame(1, 0x25, 1, priority + "\x82\x41\x81\x1f"s)},
      // The CONTINUATION starts inside the name: frame by frame, its value is not looked at.
      {"a padded value after a name across frames",
       {h2Frame(1, 0, 1, "\x82\x40\x01"), h2Frame(9, 4, 1, "x\x82\x1f\xff")},
       h2Frame(1, 4, 1, "\x82\x40\x01x\x81\x1f")},
      {"padding only in strings within a frame",
       {h2Frame(1, 0, 1, "\x82\x41\x82\x1f\xff\x40\x01"), h2Frame(9, 4, 1, "x\x01y\x41\x81\xff")},
       ""},
      {"a CONTINUATION on another stream",
       {h2Frame(1, 0, 1, "\x82\x41\x82\x1f"), h2Frame(9, 4, 3, "\xff")}, ""},
      {"a CONTINUATION with the padded flag",
       {h2Frame(1, 0, 1, "\x82\x41\x82\x1f"), h2Frame(9, 0xc, 1, "\xff")}, ""},
      {"a frame in between",
       {h2Frame(1, 0, 1, "\x82\x41\x82\x1f"), h2Frame(6, 0, 0, "12345678"),
        h2Frame(9, 4, 1, "\xff")}, ""},
      {"the block not ended",
       {h2Frame(1, 0, 1, "\x82\x41\x82\x1f"), h2Frame(9, 0, 1, "\xff")}, ""},
      {"padding longer than the HEADERS frame",
       {h2Frame(1, 0x8, 1, "\x05\x82\x41\x82\x1f"), h2Frame(9, 4, 1, "\xff")}, ""},
      {"the block cut after the string",
       {h2Frame(1, 0, 1, "\x82\x41\x82\x1f"), h2Frame(9, 4, 1, "\xff\x41")}, "", "<cut>"},
      {"a string past the field limit after it",
       {h2Frame(1, 0, 1, "\x82\x41\x82\x1f"), h2Frame(9, 4, 1, "\xff\x40\x7f\x82\x3f")}, "",
       "<too long>"},
      {"an integer longer than nginx reads after it",
       {h2Frame(1, 0, 1, "\x82\x41\x82\x1f"), h2Frame(9, 4, 1, "\xff\xff\xff\xff\xff\xff")},
       ""},
      {"a joined frame past nghttp2's limit",
       {h2Frame(1, 0, 1, "\x82\x82\x82\x82\x82\x82\x41\x82\x1f"), h2Frame(9, 4, 1, "\xff")}, "",
       "", 8},
  };
  for (const auto& c : cases) {
    std::string frames;
    std::vector<std::string> apart = {opening};
    for (const auto& f : c.frames) {
      frames += f;
      apart.push_back(f);
    }
    // Every frame arrives in its own read, so no whole block is ever in hand at once.
    const std::string oneByOne = filtered(apart, c.maxFrame);
    const std::string together = filtered({opening + frames}, c.maxFrame);
    // Without an expected joined block, reading all at once must give what frame-by-frame reading
    // gives.
    if (c.joined.empty()) {
      EXPECT_EQ(quote(together), quote(oneByOne)) << c.name;
    } else {
      EXPECT_EQ(quote(together), quote(opening + "<ack>" + c.joined)) << c.name;
      // Read apart, the frames keep the padding nghttp2 refuses.
      EXPECT_EQ(quote(oneByOne), quote(opening + "<ack>" + frames)) << c.name;
    }
    // The cut and too-long cases must end on their marker; an empty ending always matches.
    EXPECT_TRUE(together.ends_with(c.ending)) << c.name;
  }
}

// Each datagram carries a 2-byte big-endian length: {0,3} then "abc", {0,0} an empty datagram, and
// {0,2} then "x", which waits for one more byte.
TEST(DatagramFramer, ReassemblesAcrossReads) {
  wire::DatagramFramer f;
  const Bytes wire = {0, 3, 'a', 'b', 'c', 0, 0, 0, 2, 'x'};
  std::vector<std::string> got;
  for (std::uint8_t byte : wire) {
    f.feed(ByteView(&byte, 1));
    while (auto d = f.next()) got.emplace_back(asText(*d));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"abc", ""}));
  // The fed "y" completes the waiting 2-byte datagram.
  f.feed(Bytes{'y'});
  auto d = f.next();
  ASSERT_TRUE(d);
  EXPECT_EQ(asText(*d), "xy");
}

}  // namespace
}  // namespace vestral::server
