// Pure parts of the engine (SOCKS5 messages, datagram framing, response check), the statistics
// and the transport pools' round-robin order.
#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "net/loop.hpp"
#include "support/coro.hpp"
#include "support/loopback.hpp"
#include "engine/socks5.hpp"
#include "wire/udp_frame.hpp"
#include "engine/engine.hpp"

namespace vestral::engine {
namespace {

// Each int is cut to its low byte, so the tables can be written as plain numbers.
Bytes b(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}
Bytes asBytesVec(std::string_view text) {
  return Bytes(text.begin(), text.end());
}
// The first argument is taken by value, so callers' vectors are left unchanged.
Bytes cat(Bytes a, const Bytes& c) {
  a.insert(a.end(), c.begin(), c.end());
  return a;
}

TEST(Socks5, RequestVerdictsAndAddresses) {
  struct Case {
    const char* name;
    Bytes req;
    RequestVerdict verdict;
    std::size_t length = 0;
    std::uint8_t tunnelType = 0;
    std::string host;
    std::uint16_t port = 0;
  };
  // Header plus fifteen zero bytes and a one make the address ::1, with no port yet.
  Bytes v6 = b({5, 1, 0, 4});
  for (int i = 0; i < 15; ++i) v6.push_back(0);
  v6.push_back(1);
  Bytes mapped = b({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3});
  // The lengths are 4 header bytes, the length byte, 251 name bytes and a 2-byte port, which comes
  // to the 258 expected below.
  Bytes name251 = b({5, 1, 0, 3, 251});
  name251.resize(name251.size() + 251, 'a');
  Bytes name252 = b({5, 1, 0, 3, 252});
  // Expected lengths count the header, the address and the port; for example, IPv4 is 4+4+2=10 and
  // an empty domain is 4+1+0+2=7 with port 1*256+187=443. Tunnel types 1, 2 and 3 follow IPv4,
  // domain and IPv6.
  const std::vector<Case> cases = {
      {"IPv4", b({5, 1, 0, 1, 10, 0, 0, 7, 0x1f, 0x90}), RequestVerdict::kConnect, 10, 1,
       "10.0.0.7", 8080},
      {"IPv4 one byte short", b({5, 1, 0, 1, 10, 0, 0, 7, 0x1f}), RequestVerdict::kNeedMore},
      {"first data behind the request is not part of it",
       b({5, 1, 0, 1, 10, 0, 0, 7, 0, 80, 'G', 'E', 'T'}), RequestVerdict::kConnect, 10, 1,
       "10.0.0.7", 80},
      {"domain", b({5, 1, 0, 3, 3, 'a', '.', 'b', 0, 80}), RequestVerdict::kConnect, 10, 2, "a.b",
       80},
      {"empty domain", b({5, 1, 0, 3, 0, 1, 187}), RequestVerdict::kConnect, 7, 2, "", 443},
      {"domain short", b({5, 1, 0, 3, 4, 'a', '.', 'b', 0, 80}), RequestVerdict::kNeedMore},
      {"251-byte name fits", cat(name251, b({0, 80})), RequestVerdict::kConnect, 258, 2,
       std::string(251, 'a'), 80},
      {"252-byte name never fits, known from its length byte", cat(name252, b({'a', 'a'})),
       RequestVerdict::kTooLong},
      {"IPv6", cat(v6, b({0, 22})), RequestVerdict::kConnect, 22, 3, "::1", 22},
      {"IPv4-mapped IPv6 prints dotted", cat(mapped, b({0, 53})), RequestVerdict::kConnect, 22, 3,
       "10.1.2.3", 53},
      {"IPv6 short", v6, RequestVerdict::kNeedMore},
      {"six bytes", b({5, 1, 0, 1, 1, 2}), RequestVerdict::kNeedMore},
      {"BIND", b({5, 2, 0, 1, 1, 2, 3, 4, 0, 80}), RequestVerdict::kBadCommand, 10},
      {"UDP ASSOCIATE waits for an address it can measure", b({5, 3, 0, 1, 0, 0, 0}),
       RequestVerdict::kNeedMore},
      {"UDP ASSOCIATE with an unknown ATYP ends at seven bytes", b({5, 3, 0, 9, 0, 0, 0, 1}),
       RequestVerdict::kUdpAssociate, 7},
      {"ATYP 5", b({5, 1, 0, 5, 1, 2, 3, 4, 0, 80}), RequestVerdict::kBadAddressType, 7},
      {"VER and RSV not looked at", b({4, 1, 9, 1, 1, 2, 3, 4, 0, 80}), RequestVerdict::kConnect,
       10, 1, "1.2.3.4", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SocksRequest r = decodeRequest(c.req);
    EXPECT_EQ(r.verdict, c.verdict);
    EXPECT_EQ(r.length, c.length);
    // Only accepted CONNECT requests carry a destination worth comparing; for the other verdicts
    // only the verdict and the length are checked.
    if (c.verdict != RequestVerdict::kConnect) continue;
    EXPECT_EQ(r.dest.tunnelType, c.tunnelType);
    EXPECT_EQ(r.dest.host(), c.host);
    EXPECT_EQ(r.dest.port, c.port);
  }
  // The port is written big-endian, so 0x1234 becomes the bytes 0x12, 0x34.
  const auto reply = buildReply(kRepSucceeded, {127, 0, 0, 1}, 0x1234);
  EXPECT_EQ(Bytes(reply.begin(), reply.end()), b({5, 0, 0, 1, 127, 0, 0, 1, 0x12, 0x34}));
}

TEST(Socks5, GreetingVerdicts) {
  EXPECT_EQ(decodeGreeting(b({})).verdict, GreetingVerdict::kNeedMore);
  EXPECT_EQ(decodeGreeting(b({5})).verdict, GreetingVerdict::kNeedMore);
  // This declares two methods but carries only one, so the decoder waits.
  EXPECT_EQ(decodeGreeting(b({5, 2, 0})).verdict, GreetingVerdict::kNeedMore);
  EXPECT_EQ(decodeGreeting(b({4})).verdict, GreetingVerdict::kNotSocks5);
  // The length covers the version, the count and one method (2+1=3); the trailing 5, 1 is not part
  // of the greeting. The verdict is still kOk when no-auth is not offered.
  const SocksGreeting g = decodeGreeting(b({5, 1, 2, 5, 1}));  // username/password only
  EXPECT_EQ(g.verdict, GreetingVerdict::kOk);
  EXPECT_EQ(g.length, 3u);
  EXPECT_EQ(decodeGreeting(b({5, 0})).length, 2u);
}

// The decoder's events for one client's bytes, fed in pieces of `step` bytes.
struct Decoded {
  std::vector<Socks5Decoder::Event> events;
  Bytes rest;
};
// next() is asked before each feed, so events already possible from buffered bytes are reported
// first. After a greeting it loops again without feeding, so a request already in the buffer is
// found. The loop stops on a request, on a refusal, or when all input is used and the decoder
// still needs more.
Decoded decodeInSteps(const Bytes& input, std::size_t step) {
  Socks5Decoder d;
  Decoded out;
  std::size_t fed = 0;
  for (;;) {
    const Socks5Decoder::Event e = d.next();
    if (e != Socks5Decoder::Event::kNeedMore) out.events.push_back(e);
    if (e == Socks5Decoder::Event::kRequest || e == Socks5Decoder::Event::kRefused) break;
    if (e == Socks5Decoder::Event::kGreeting) continue;
    if (fed == input.size()) break;
    const std::size_t n = std::min(step, input.size() - fed);
    d.feed(ByteView(input).subspan(fed, n));
    fed += n;
  }
  out.rest.assign(d.rest().begin(), d.rest().end());
  return out;
}

// The input is the greeting 5,1,0, then a CONNECT to domain "x" port 80, then "GET /".
TEST(Socks5, DecoderKeepsWhatFollowsTheRequestInAnyReadSizes) {
  using Event = Socks5Decoder::Event;
  const Bytes pipelined = cat(b({5, 1, 0, 5, 1, 0, 3, 1, 'x', 0, 80}), asBytesVec("GET /"));
  // With 4-byte pieces, the piece holding bytes 8 to 11 ends the request at byte 10 and brings 'G'
  // along, so rest is "G". With 1-byte pieces nothing comes after the request, so rest is empty.
  for (std::size_t step : {pipelined.size(), std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(step);
    const Decoded d = decodeInSteps(pipelined, step);
    EXPECT_EQ(d.events, (std::vector<Event>{Event::kGreeting, Event::kRequest}));
    // Fed whole, all the first data is kept; fed in pieces, what came with the request's end.
    const Bytes whole = asBytesVec("GET /");
    ASSERT_LE(d.rest.size(), whole.size());
    EXPECT_TRUE(std::equal(d.rest.begin(), d.rest.end(), whole.begin()));
    if (step == pipelined.size()) {
      EXPECT_EQ(d.rest, whole);
    }
  }
  EXPECT_EQ(decodeInSteps(b({4, 1, 0}), 3).events, (std::vector<Event>{Event::kRefused}));
  // A greeting with nothing behind it waits for the request.
  EXPECT_EQ(decodeInSteps(b({5, 1, 0}), 3).events, (std::vector<Event>{Event::kGreeting}));
  // A domain length byte of 255 exceeds the 251 limit shown above, so the request is refused after
  // the greeting.
  Bytes tooLong = b({5, 1, 0, 5, 1, 0, 3, 255});
  tooLong.resize(tooLong.size() + 300, 'a');
  EXPECT_EQ(decodeInSteps(tooLong, 64).events,
            (std::vector<Event>{Event::kGreeting, Event::kRefused}));
}

TEST(Socks5, DatagramsAndReplyHeaders) {
  struct Case {
    const char* name;
    Bytes dgram;
    DatagramVerdict verdict;
    std::string host;
    std::size_t dataLen = 0;
  };
  // A datagram header is two reserved bytes, FRAG and ATYP, then the address and a 2-byte port;
  // IPv4 therefore needs 10 bytes, and 9 is too short.
  const std::vector<Case> cases = {
      {"three bytes", b({0, 0, 0}), DatagramVerdict::kTooShort},
      {"IPv4 in nine bytes", b({0, 0, 0, 1, 127, 0, 0, 1, 0}), DatagramVerdict::kTooShort},
      {"IPv4 empty payload", b({0, 0, 0, 1, 127, 0, 0, 1, 0, 53}), DatagramVerdict::kOk,
       "127.0.0.1", 0},
      {"domain with payload", b({0, 0, 0, 3, 1, 'x', 0, 53, 9, 9}), DatagramVerdict::kOk, "x", 2},
      {"domain length beyond the datagram", b({0, 0, 0, 3, 9, 'x', 0, 53}),
       DatagramVerdict::kTooShort},
      {"fragmented", b({0, 0, 1, 1, 127, 0, 0, 1, 0, 53}), DatagramVerdict::kFragmented},
      {"ATYP 5", b({0, 0, 0, 5}), DatagramVerdict::kBadAddressType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SocksDatagram d = parseDatagram(c.dgram);
    EXPECT_EQ(d.verdict, c.verdict);
    if (c.verdict == DatagramVerdict::kOk) {
      EXPECT_EQ(d.dest.host(), c.host);
      EXPECT_EQ(d.data.size(), c.dataLen);
    }
  }
  // FRAG and ATYP are reported even when the verdict is a failure.
  EXPECT_EQ(parseDatagram(b({0, 0, 7, 1})).frag, 7);
  EXPECT_EQ(parseDatagram(b({0, 0, 0, 5})).atyp, 5);

  EXPECT_EQ(buildUDPHeader(1, "10.0.0.1", 53), b({0, 0, 0, 1, 10, 0, 0, 1, 0, 53}));
  // A host that does not parse as an IP under ATYP 1 is written as 0.0.0.0.
  EXPECT_EQ(buildUDPHeader(1, "not-an-ip", 53), b({0, 0, 0, 1, 0, 0, 0, 0, 0, 53}));
  EXPECT_EQ(buildUDPHeader(3, "ab.c", 443), b({0, 0, 0, 3, 4, 'a', 'b', '.', 'c', 1, 187}));
  Bytes v6 = b({0, 0, 0, 4});
  for (int i = 0; i < 15; ++i) v6.push_back(0);
  v6.push_back(1);
  EXPECT_EQ(buildUDPHeader(4, "::1", 1), cat(v6, b({0, 1})));
  // An IPv4 host under ATYP 4 is written in the ::ffff: mapped form.
  EXPECT_EQ(buildUDPHeader(4, "1.2.3.4", 1),
            b({0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4, 0, 1}));
}

TEST(UdpFrame, EncodeAndReassemble) {
  // Each frame is a 2-byte big-endian length followed by the payload.
  EXPECT_EQ(wire::encodeUdpFrame({}), b({0, 0}));
  EXPECT_EQ(wire::encodeUdpFrame(b({7, 8, 9})), b({0, 3, 7, 8, 9}));
  // Valid lengths tested here run from 1 to 65507; 0 and 65508 are rejected.
  EXPECT_FALSE(wire::validUdpFrameLength(0));
  EXPECT_TRUE(wire::validUdpFrameLength(65507));
  EXPECT_FALSE(wire::validUdpFrameLength(65508));
  wire::DatagramFramer f;
  // Only one of the two announced payload bytes has arrived, so no frame is ready yet.
  f.feed(b({0, 2, 1}));
  EXPECT_FALSE(f.next());
  // This completes the frame [1,2]; the next two zeros form an empty frame, and the final zero is
  // an incomplete length that stays buffered.
  f.feed(b({2, 0, 0, 0}));
  auto d = f.next();
  ASSERT_TRUE(d);
  EXPECT_EQ(Bytes(d->begin(), d->end()), b({1, 2}));
  d = f.next();
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->empty());
  EXPECT_FALSE(f.next());
}

// The comparison works over the expected hash's 32 bytes; extra received bytes are ignored. A flip
// at the first, a middle or the last byte, or either side being shorter, makes it fail.
TEST(DialServer, ResponseHashComparison) {
  Bytes expected(32, 0xab);
  Bytes got = expected;
  got.push_back(1);  // bytes beyond the hash do not matter
  EXPECT_TRUE(responseHashMatches(got, expected));
  for (std::size_t at : {0u, 17u, 31u}) {
    Bytes bad = expected;
    bad[at] ^= 1;
    EXPECT_FALSE(responseHashMatches(bad, expected)) << at;
  }
  EXPECT_FALSE(responseHashMatches(Bytes(31, 0xab), expected));
  EXPECT_FALSE(responseHashMatches(got, Bytes(31, 0xab)));
}

TEST(Profile, ResolvesExactNamesOnly) {
  for (const char* p : {"chrome", "firefox", "safari", "edge", "random"})
    EXPECT_EQ(ResolveProfile(p), p);
  // Matching is exact and case-sensitive, and any unknown or empty name falls back to "chrome".
  for (const char* p : {"", "Chrome", "opera"}) EXPECT_EQ(ResolveProfile(p), "chrome") << p;
}

TEST(Stats, CountingConnection) {
  auto stats = NewStats();
  // runBlocking drives the coroutine to completion before the checks after it run.
  net::runBlocking([stats]() -> asio::awaitable<void> {
    auto [a, peer] = co_await testing::tcpPair();
    // Wrapping alone already counts the connection as active and in the total.
    net::ConnPtr w = stats->WrapConn(a);
    CO_ASSERT_TRUE(stats->ActiveConns() == 1 && stats->TotalConns() == 1);
    std::array<std::uint8_t, 5> five{1, 2, 3, 4, 5};
    co_await peer->write(five);
    std::array<std::uint8_t, 16> buf;
    std::size_t got = 0;
    while (got < 5) got += (co_await w->read(std::span(buf).subspan(got))).n;
    std::array<std::uint8_t, 7> seven{};
    co_await w->write(seven);
    peer->close();
    auto r = co_await w->read(buf);  // end of stream: 0 bytes with an error adds nothing
    EXPECT_TRUE(r.err && r.n == 0);
    EXPECT_EQ(stats->BytesIn(), 5);
    EXPECT_EQ(stats->BytesOut(), 7);
    // The second close must not decrement the active count again, which is why active ends at 0
    // rather than below.
    w->close();
    w->close();
    EXPECT_EQ(stats->ActiveConns(), 0);
    EXPECT_EQ(stats->TotalConns(), 1);
  }());
  // Reset clears the byte counters and the total connection count.
  stats->Reset();
  EXPECT_EQ(stats->BytesIn(), 0);
  EXPECT_EQ(stats->TotalConns(), 0);
}

TEST(Settings, OneSetOfDefaultsForEverySource) {
  // Only the UUID is set, so every other field shows the default makeSettings fills in.
  config::ClientConfig bare;
  bare.UUID = "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e";
  auto s = makeSettings(bare);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->config.LocalAddr, "127.0.0.1:1080");
  EXPECT_EQ(s->config.Transport, "raw");
  EXPECT_EQ(s->config.H2PoolSize, kDefaultH2PoolSize);
  EXPECT_EQ(s->config.H2Dedicated, true);
  EXPECT_EQ(s->profile, "chrome");
  EXPECT_EQ(s->uuid, *auth::ParseUUID(bare.UUID));

  // What a configuration says stays.
  config::ClientConfig set = bare;
  set.LocalAddr = "127.0.0.1:9";
  set.Transport = "h2";
  // Even a negative pool size is kept unchanged rather than replaced with the default.
  set.H2PoolSize = -1;
  set.H2Dedicated = false;
  set.Fingerprint = "firefox";
  s = makeSettings(set);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->config, set);
  EXPECT_EQ(s->profile, "firefox");

  // A file loaded with the loader's defaults and a subscription route that sets nothing end up
  // with the same HTTP/2 strategy.
  config::ClientConfig loaded = bare;
  loaded.LocalAddr = "127.0.0.1:1080";
  loaded.H2PoolSize = 4;
  loaded.H2Dedicated = true;
  loaded.Transport = "h2";
  config::ClientConfig route = bare;
  route.Transport = "h2";
  // The loaded file states pool size 4 and dedicated true, while the route states neither.
  // Equality shows that makeSettings' defaults produce the same values.
  EXPECT_EQ(makeSettings(loaded)->config, makeSettings(route)->config);

  config::ClientConfig bad = bare;
  bad.UUID = "nope";
  // A UUID that ParseUUID rejects makes makeSettings return an error instead of settings.
  EXPECT_FALSE(makeSettings(bad));
}

TEST(Service, StatusBeforeAndAfterInitStats) {
  // The test relies on process-wide service state; the before-values hold only if nothing in this
  // process has called InitStats yet.
  const StatusResponse before = GetStatusDirect();
  EXPECT_FALSE(before.Connected);
  EXPECT_EQ(before.TotalConns, 0);
  auto cfg = std::make_shared<config::ClientConfig>();
  cfg->Server = "s:443";
  cfg->LocalAddr = "127.0.0.1:1080";
  InitStats(cfg);
  // Waiting over a second lets Uptime prove that the second InitStats kept the original start time
  // instead of restarting it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  InitStats(cfg);  // keeps the statistics and their start time
  const StatusResponse s = GetStatusDirect();
  EXPECT_TRUE(s.Connected);
  EXPECT_EQ(s.ServerAddr, "s:443");
  EXPECT_EQ(s.LocalAddr, "127.0.0.1:1080");
  EXPECT_GE(s.Uptime, 1);
  // While statistics are initialised, StartVPN reports that it is already running; StopVPN still
  // reports that it is not running.
  EXPECT_EQ(StartVPN("{}"), "vpn is already running");
  EXPECT_EQ(StopVPN(), "vpn is not running");
}

Settings settingsWith(std::int64_t h2PoolSize, std::int64_t streams) {
  config::ClientConfig cfg;
  cfg.Server = "127.0.0.1:1";
  cfg.UUID = "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e";
  cfg.H2PoolSize = h2PoolSize;
  cfg.Streams = streams;
  // The result is dereferenced unchecked, so the fixed UUID must stay parseable.
  return *makeSettings(cfg);
}

TEST(Pools, RoundRobinOrders) {
  {
    Engine e(settingsWith(4, 0));
    std::vector<std::size_t> order;
    auto pool = e.getH2TransportPool(4);
    for (int i = 0; i < 5; ++i) {
      // Four transports are picked in order and the fifth pick wraps back to the first.
      auto t = e.pickH2Transport();
      order.push_back(std::find(pool.begin(), pool.end(), t) - pool.begin());
    }
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 0}));
    // With Streams at 0, no stream pool is created.
    EXPECT_EQ(e.getOrInitStreamPool(), nullptr);
  }
  {
    Engine e(settingsWith(1, 1));
    // A single-transport pool always returns the same transport, and Streams 1 still yields no
    // stream pool.
    EXPECT_EQ(e.pickH2Transport(), e.pickH2Transport());
    EXPECT_EQ(e.getOrInitStreamPool(), nullptr);
  }
  {
    Engine e(settingsWith(4, 3));
    auto sp = e.getOrInitStreamPool();
    ASSERT_NE(sp, nullptr);
    std::vector<std::size_t> order;
    for (int i = 0; i < 4; ++i) {
      // Lanes are picked starting at the second of three and wrap, giving 1, 2, 0, 1.
      auto lane = sp->Pick();
      order.push_back(std::find(sp->transports.begin(), sp->transports.end(), lane) -
                      sp->transports.begin());
    }
    EXPECT_EQ(order, (std::vector<std::size_t>{1, 2, 0, 1}));
    // A later call returns the pool already created rather than building a new one.
    EXPECT_EQ(e.getOrInitStreamPool(), sp);
  }
}

}  // namespace
}  // namespace vestral::engine
