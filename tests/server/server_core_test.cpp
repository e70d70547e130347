// The server's pure parts: configuration, carrier detection, HTTP/1.1 requests, the decoy site,
// the handshake decoder and the replay cache.
#include <filesystem>
#include <fstream>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "config.hpp"
#include "core/quote.hpp"
#include "decoy.hpp"
#include "destination.hpp"
#include "carrier/raw_http.hpp"
#include "http1.hpp"
#include "wire/carrier_constants.hpp"
#include "wire/handshake.hpp"
#include "wire/server_handshake.hpp"
#include "wire/udp_frame.hpp"
#include "tunnel.hpp"

namespace vestral::server {
namespace {

constexpr std::string_view kUser = "6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b";
constexpr std::string_view kOther = "00112233-4455-6677-8899-aabbccddeeff";

std::string withUsers(std::string_view rest) {
  return fmt::format(R"({{"cert":"c.pem","key":"k.pem","users":["{}"]{}}})", kUser, rest);
}

TEST(ServerConfig, DefaultsAndValues) {
  auto cfg = parseServerConfig(withUsers(""));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->listen, "0.0.0.0:443");
  EXPECT_EQ(cfg->h2Path, "/api/v1/sync");
  EXPECT_TRUE(cfg->decoy.empty());
  ASSERT_EQ(cfg->users.size(), 1u);
  EXPECT_EQ(cfg->users[0].bytes[0], 0x6f);
  EXPECT_EQ(cfg->users[0].bytes[15], 0x0b);

  cfg = parseServerConfig(withUsers(
      R"(,"listen":"[::1]:8443","h2Path":"/x","workers":3,"logLevel":"warn","holdMs":[10,20])"));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->listen, "[::1]:8443");
  EXPECT_EQ(cfg->h2Path, "/x");
  EXPECT_EQ(cfg->workers, 3);
  EXPECT_EQ(cfg->logLevel, 2);
  EXPECT_EQ(cfg->holdMax.count(), 20);
  EXPECT_FALSE(cfg->allowPrivateDestinations);
  EXPECT_EQ(cfg->maxConnectionsPerIP, 0);
  EXPECT_FALSE(cfg->idleTimeout);

  cfg = parseServerConfig(withUsers(
      R"(,"allowPrivateDestinations":true,"maxConnections":900,"maxConnectionsPerIP":8,)"
      R"("maxFailedHandshakesPerMinute":5,"idleTimeout":30)"));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_TRUE(cfg->allowPrivateDestinations);
  EXPECT_EQ(cfg->maxConnections, 900);
  EXPECT_EQ(cfg->maxConnectionsPerIP, 8);
  EXPECT_EQ(cfg->maxFailedHandshakesPerMinute, 5);
  EXPECT_EQ(cfg->idleTimeout, std::chrono::seconds(30));
}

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
      {"[1,2]", "JSON object"},
      {"{", "not valid JSON"},
  };
  for (const auto& c : cases) {
    auto cfg = parseServerConfig(c.text);
    ASSERT_FALSE(cfg) << c.text;
    EXPECT_NE(cfg.error().message().find(c.key), std::string::npos) << cfg.error().message();
  }
}

TEST(ServerConfig, MissingDecoyDirectoryIsRefused) {
  const auto dir = std::filesystem::temp_directory_path() / "vestral-cfg-test";
  std::filesystem::create_directories(dir);
  const auto file = dir / "cfg.json";
  std::ofstream(file) << withUsers(R"(,"decoy":"/nonexistent/site")");
  auto cfg = loadServerConfig(file.string());
  ASSERT_FALSE(cfg);
  EXPECT_NE(cfg.error().message().find("\"decoy\""), std::string::npos) << cfg.error().message();
  std::filesystem::remove_all(dir);
}

TEST(Carrier, DetectedFromFirstBytes) {
  const struct {
    std::string_view bytes;
    Carrier want;
  } cases[] = {
      {"", Carrier::kNeedMore},
      {"PRI * HTTP/2.0\r\n", Carrier::kNeedMore},
      {kH2Preface, Carrier::kHttp2},
      {"GET", Carrier::kNeedMore},
      {"GET / HTTP/1.1\r\n", Carrier::kHttp1},
      {"PRI /x HTTP/1.1\r\n", Carrier::kHttp1},
      {"get / HTTP/1.1\r\n", Carrier::kUnknown},
      {" GET /", Carrier::kUnknown},
      {"\x16\x03\x01", Carrier::kUnknown},
      {"AAAAAAAAAAAAAAAAAAAA", Carrier::kUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(detectCarrier(asBytes(c.bytes)), c.want) << quote(c.bytes);
}

TEST(HttpRequest, Parses) {
  const std::string text = carrier::buildRawRequest("example.com", "/favicon.ico") + "tail";
  auto r = parseHttpRequest(asBytes(text));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->method, "GET");
  EXPECT_EQ((*r)->target, "/favicon.ico");
  EXPECT_EQ((*r)->headLen, text.size() - 4);
  ASSERT_NE((*r)->header("host"), nullptr);
  EXPECT_EQ(*(*r)->header("host"), "example.com");
  EXPECT_TRUE((*r)->keepAlive);

  auto incomplete = parseHttpRequest(asBytes("GET / HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_TRUE(incomplete);
  EXPECT_FALSE(*incomplete);

  auto closing = parseHttpRequest(
      asBytes("POST /a HTTP/1.1\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(closing && *closing);
  EXPECT_EQ((*closing)->contentLength, 5u);
  EXPECT_FALSE((*closing)->keepAlive);
}

TEST(HttpRequest, RefusesMalformed) {
  const std::string_view bad[] = {
      "GET /\r\n\r\n",
      "GET / HTTP/1.1 extra\r\n\r\n",
      "GET nopath HTTP/1.1\r\n\r\n",
      "GET / HTTP/2.0\r\n\r\n",
      "GET / HTTP/1.1\r\nNoColon\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
  };
  for (auto text : bad) EXPECT_FALSE(parseHttpRequest(asBytes(text))) << quote(text);
  EXPECT_FALSE(parseHttpRequest(asBytes(std::string(kMaxRequestHead, 'A'))));
}

// Pipelined requests with bodies come out the same whether the bytes arrive at once or one by one,
// and what follows the last one (a tunnel's start) is kept.
TEST(RequestReader, SplitsNowhereDifferently) {
  const std::string text =
      "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
      "GET /b HTTP/1.1\r\nHost: x\r\n\r\n"
      "\x01\x02tunnel";
  for (std::size_t piece : {text.size(), std::size_t{1}, std::size_t{7}}) {
    RequestReader reader;
    std::vector<std::string> targets;
    for (std::size_t at = 0; at < text.size(); at += piece) {
      reader.feed(asBytes(std::string_view(text).substr(at, piece)));
      for (;;) {
        auto next = reader.next();
        ASSERT_TRUE(next) << next.error().message();
        if (!*next) break;
        targets.push_back((*next)->target);
      }
    }
    EXPECT_EQ(targets, (std::vector<std::string>{"/a", "/b"})) << piece;
    EXPECT_EQ(asText(reader.takeBuffered()), "\x01\x02tunnel") << piece;
  }

  // A body the site will not read is not waited for.
  RequestReader upload;
  upload.feed(asBytes("PUT / HTTP/1.1\r\nContent-Length: 9999999\r\n\r\n"));
  auto next = upload.next();
  ASSERT_TRUE(next && *next);
  EXPECT_GT((*next)->contentLength, kMaxDiscardBody);
  upload.feed(asBytes("GET / HTTP/1.1\r\n\r\n"));  // a body, not a request
  EXPECT_EQ(upload.takeBuffered().size(), 18u);
}

TEST(Decoy, CleanPathRefusesEscapes) {
  const struct {
    std::string_view target;
    std::string_view want;
  } cases[] = {
      {"/a/b.css?v=1#x", "/a/b.css"},
      {"/%41%2e", "/A."},
      {"/../etc/passwd", ""},
      {"/a/%2e%2e/b", ""},
      {"/a%00b", ""},
      {"/%zz", ""},
      {"/%4", ""},
      {"relative", ""},
      {"/a\\..\\b", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.target), c.want) << c.target;
}

TEST(Decoy, BuiltInSite) {
  DecoySite site;
  EXPECT_EQ(site.respond("GET", "/").status, 200);
  EXPECT_EQ(site.respond("HEAD", "/index.html").status, 200);
  EXPECT_EQ(site.respond("GET", "/missing").status, 404);
  // What the page links to is there, with the body the raw carrier's GET gets.
  auto css = site.respond("GET", "/assets/main.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, site.cover("/assets/main.css").body);
  auto post = site.respond("POST", "/");
  EXPECT_EQ(post.status, 405);
  ASSERT_EQ(post.extra.size(), 1u);
  EXPECT_EQ(post.extra[0].first, "Allow");
}

// Every cover path's answer must be a 200 the client's own parser accepts, body included.
TEST(Decoy, CoverAnswersFitTheClientsBuffer) {
  DecoySite site;
  for (auto path : wire::kCoverPaths) {
    const std::string wire = DecoySite::serialize(site.cover(path), false, true) + "TUNNEL";
    ASSERT_LT(wire.size(), carrier::kRawResponseLimit);
    auto head = carrier::parseRawResponse(asBytes(wire));
    ASSERT_TRUE(head && *head) << path;
    EXPECT_EQ(wire.substr((*head)->bodyEnd), "TUNNEL") << path;
  }
}

TEST(Decoy, StaticDirectory) {
  namespace fs = std::filesystem;
  const auto base = fs::temp_directory_path() / fmt::format("vestral-decoy-{}", ::getpid());
  fs::create_directories(base / "site" / "docs");
  std::ofstream(base / "site" / "index.html") << "<p>home</p>";
  std::ofstream(base / "site" / "docs" / "a.css") << "a{}";
  std::ofstream(base / "secret.txt") << "secret";
  fs::create_symlink(base / "secret.txt", base / "site" / "leak.txt");
  std::ofstream(base / "site" / "big.js") << std::string(8000, 'x');

  DecoySite site((base / "site").string());
  auto home = site.respond("GET", "/");
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.body, "<p>home</p>");
  auto css = site.respond("GET", "/docs/a.css?x=1");
  EXPECT_EQ(css.body, "a{}");
  EXPECT_EQ(css.contentType, "text/css");
  EXPECT_EQ(site.respond("GET", "/leak.txt").status, 404);
  EXPECT_EQ(site.respond("GET", "/../secret.txt").status, 404);
  EXPECT_EQ(site.respond("GET", "/nope").status, 404);
  // A cover answer uses a small file as it is, and a built-in body for one too large.
  EXPECT_EQ(site.cover("/docs/a.css").body, "a{}");
  EXPECT_LT(site.cover("/big.js").body.size(), 100u);
  fs::remove_all(base);
}

class Decoder : public ::testing::Test {
 protected:
  std::vector<auth::UUID> users{*auth::ParseUUID(kOther), *auth::ParseUUID(kUser)};
  auth::UUID user = users[1];
  std::int64_t now = 1'800'000'000;

  wire::EncodedHandshake encode(std::uint8_t addrType, Bytes addr, std::int64_t ts) {
    wire::HandshakePayload p{ts, wire::kCommandTcp, addrType, std::move(addr), 8080};
    auto e = wire::EncodeHandshake(user, p);
    EXPECT_TRUE(e);
    return *e;
  }
};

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
    for (int round = 0; round < 8; ++round) {  // different prefix lengths
      auto e = encode(c.type, c.addr, now - 100);
      Bytes wire = e.packet;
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

TEST_F(Decoder, WaitsForSplitPacket) {
  auto e = encode(wire::kAddrDomain, Bytes(40, 'x'), now);
  wire::HandshakeDecoder d(users);
  for (std::size_t n = 1; n < e.packet.size(); n += 7) {
    auto o = d.decode(ByteView(e.packet).first(n), now);
    ASSERT_EQ(o.state, wire::HandshakeDecoder::State::kNeedMore) << n;
  }
  EXPECT_EQ(d.decode(e.packet, now).state, wire::HandshakeDecoder::State::kAccepted);
}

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
  for (std::int64_t skew : {-121, 121, 3600}) {
    auto o = wire::HandshakeDecoder(users).decode(
        encode(wire::kAddrIPv4, {1, 2, 3, 4}, now - skew).packet, now);
    EXPECT_EQ(o.state, wire::HandshakeDecoder::State::kRejected) << skew;
    EXPECT_NE(o.reason.find("timestamp"), std::string::npos) << o.reason;
  }
  for (std::int64_t skew : {-120, 120}) {
    auto o = wire::HandshakeDecoder(users).decode(
        encode(wire::kAddrIPv4, {1, 2, 3, 4}, now - skew).packet, now);
    EXPECT_EQ(o.state, wire::HandshakeDecoder::State::kAccepted) << skew;
  }

  Bytes tampered = fresh.packet;
  tampered.back() ^= 1;
  EXPECT_EQ(wire::HandshakeDecoder(users).decode(tampered, now).state,
            wire::HandshakeDecoder::State::kRejected);
  EXPECT_EQ(wire::HandshakeDecoder(users).decode(Bytes(wire::kMaxHandshakeLen, 0x41), now).state,
            wire::HandshakeDecoder::State::kRejected);
}

TEST(DeriveKeyFast, MatchesHkdf) {
  const auth::UUID uuid = *auth::ParseUUID(kUser);
  for (std::size_t len : {16, 64, 65, 100}) {
    const Bytes salt(len, 7);
    EXPECT_EQ(wire::deriveKeyFast(uuid, salt, wire::kHandshakeLabel),
              *wire::deriveKey(uuid, salt, wire::kHandshakeLabel))
        << len;
  }
}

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
  auto accept = [&](std::int64_t later) {
    auto o = wire::HandshakeDecoder(users).decode(packet, now + later);
    EXPECT_EQ(o.state, wire::HandshakeDecoder::State::kAccepted) << later << ": " << o.reason;
    const auto at = t0 + std::chrono::seconds(later);
    cache.sweep(at);
    return cache.checkAndInsert(o.accepted.replayKey, at);
  };
  EXPECT_TRUE(accept(0));
  for (std::int64_t later : {1, 151, 239, 240}) EXPECT_FALSE(accept(later)) << later;
}

TEST(Destination, PrivateRangesAndTheirIPv6Forms) {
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
  for (const auto& c : cases) EXPECT_EQ(isPrivateAddress(c.addr), c.isPrivate) << fmt::format("{::02x}", c.addr);
}

TEST(DatagramFramer, ReassemblesAcrossReads) {
  wire::DatagramFramer f;
  const Bytes wire = {0, 3, 'a', 'b', 'c', 0, 0, 0, 2, 'x'};
  std::vector<std::string> got;
  for (std::uint8_t byte : wire) {
    f.feed(ByteView(&byte, 1));
    while (auto d = f.next()) got.emplace_back(asText(*d));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"abc", ""}));
  f.feed(Bytes{'y'});
  auto d = f.next();
  ASSERT_TRUE(d);
  EXPECT_EQ(asText(*d), "xy");
}

}  // namespace
}  // namespace vestral::server
