// Pure parts of the engine (SOCKS5 messages, datagram framing, response check), the statistics
// and the transport pools' round-robin order.
#include <gtest/gtest.h>

#include "net/loop.hpp"
#include "support/coro.hpp"
#include "support/loopback.hpp"
#include "engine/socks5.hpp"
#include "wire/udp_frame.hpp"
#include "engine/engine.hpp"

namespace vestral::engine {
namespace {

Bytes b(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}
Bytes cat(Bytes a, const Bytes& c) {
  a.insert(a.end(), c.begin(), c.end());
  return a;
}

TEST(Socks5, RequestVerdictsAndAddresses) {
  struct Case {
    const char* name;
    Bytes req;
    RequestVerdict verdict;
    std::uint8_t tunnelType = 0;
    std::string host;
    std::uint16_t port = 0;
  };
  Bytes v6 = b({5, 1, 0, 4});
  for (int i = 0; i < 15; ++i) v6.push_back(0);
  v6.push_back(1);
  Bytes mapped = b({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3});
  const std::vector<Case> cases = {
      {"IPv4", b({5, 1, 0, 1, 10, 0, 0, 7, 0x1f, 0x90}), RequestVerdict::kConnect, 1, "10.0.0.7",
       8080},
      {"IPv4 one byte short", b({5, 1, 0, 1, 10, 0, 0, 7, 0x1f}), RequestVerdict::kTooShort},
      {"domain", b({5, 1, 0, 3, 3, 'a', '.', 'b', 0, 80}), RequestVerdict::kConnect, 2, "a.b", 80},
      {"empty domain", b({5, 1, 0, 3, 0, 1, 187}), RequestVerdict::kConnect, 2, "", 443},
      {"domain short", b({5, 1, 0, 3, 4, 'a', '.', 'b', 0, 80}), RequestVerdict::kTooShort},
      {"IPv6", cat(v6, b({0, 22})), RequestVerdict::kConnect, 3, "::1", 22},
      {"IPv4-mapped IPv6 prints dotted", cat(mapped, b({0, 53})), RequestVerdict::kConnect, 3,
       "10.1.2.3", 53},
      {"IPv6 short", v6, RequestVerdict::kTooShort},
      {"six bytes", b({5, 1, 0, 1, 1, 2}), RequestVerdict::kTooShort},
      {"BIND", b({5, 2, 0, 1, 1, 2, 3, 4, 0, 80}), RequestVerdict::kBadCommand},
      {"UDP ASSOCIATE ignores its address", b({5, 3, 0, 9, 0, 0, 0}),
       RequestVerdict::kUdpAssociate},
      {"ATYP 5", b({5, 1, 0, 5, 1, 2, 3, 4, 0, 80}), RequestVerdict::kBadAddressType},
      {"VER and RSV not looked at", b({4, 1, 9, 1, 1, 2, 3, 4, 0, 80}), RequestVerdict::kConnect, 1,
       "1.2.3.4", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SocksRequest r = parseRequest(c.req);
    EXPECT_EQ(r.verdict, c.verdict);
    if (c.verdict != RequestVerdict::kConnect) continue;
    EXPECT_EQ(r.dest.tunnelType, c.tunnelType);
    EXPECT_EQ(r.dest.host(), c.host);
    EXPECT_EQ(r.dest.port, c.port);
  }
  EXPECT_TRUE(validGreeting(b({5, 1, 2})));
  EXPECT_FALSE(validGreeting(b({5})));
  EXPECT_FALSE(validGreeting(b({4, 1, 0})));
  const auto reply = buildReply(kRepSucceeded, {127, 0, 0, 1}, 0x1234);
  EXPECT_EQ(Bytes(reply.begin(), reply.end()), b({5, 0, 0, 1, 127, 0, 0, 1, 0x12, 0x34}));
}

TEST(Socks5, DatagramsAndReplyHeaders) {
  struct Case {
    const char* name;
    Bytes dgram;
    DatagramVerdict verdict;
    std::string host;
    std::size_t dataLen = 0;
  };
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
  EXPECT_EQ(parseDatagram(b({0, 0, 7, 1})).frag, 7);
  EXPECT_EQ(parseDatagram(b({0, 0, 0, 5})).atyp, 5);

  EXPECT_EQ(buildUDPHeader(1, "10.0.0.1", 53), b({0, 0, 0, 1, 10, 0, 0, 1, 0, 53}));
  EXPECT_EQ(buildUDPHeader(1, "not-an-ip", 53), b({0, 0, 0, 1, 0, 0, 0, 0, 0, 53}));
  EXPECT_EQ(buildUDPHeader(3, "ab.c", 443), b({0, 0, 0, 3, 4, 'a', 'b', '.', 'c', 1, 187}));
  Bytes v6 = b({0, 0, 0, 4});
  for (int i = 0; i < 15; ++i) v6.push_back(0);
  v6.push_back(1);
  EXPECT_EQ(buildUDPHeader(4, "::1", 1), cat(v6, b({0, 1})));
  EXPECT_EQ(buildUDPHeader(4, "1.2.3.4", 1),
            b({0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4, 0, 1}));
}

TEST(UdpFrame, EncodeAndReassemble) {
  EXPECT_EQ(wire::encodeUdpFrame({}), b({0, 0}));
  EXPECT_EQ(wire::encodeUdpFrame(b({7, 8, 9})), b({0, 3, 7, 8, 9}));
  EXPECT_FALSE(wire::validUdpFrameLength(0));
  EXPECT_TRUE(wire::validUdpFrameLength(65507));
  EXPECT_FALSE(wire::validUdpFrameLength(65508));
  wire::DatagramFramer f;
  f.feed(b({0, 2, 1}));
  EXPECT_FALSE(f.next());
  f.feed(b({2, 0, 0, 0}));
  auto d = f.next();
  ASSERT_TRUE(d);
  EXPECT_EQ(Bytes(d->begin(), d->end()), b({1, 2}));
  d = f.next();
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->empty());
  EXPECT_FALSE(f.next());
}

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
  for (const char* p : {"", "Chrome", "opera"}) EXPECT_EQ(ResolveProfile(p), "chrome") << p;
}

TEST(Stats, CountingConnection) {
  auto stats = NewStats();
  net::runBlocking([stats]() -> asio::awaitable<void> {
    auto [a, peer] = co_await testing::tcpPair();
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
    w->close();
    w->close();
    EXPECT_EQ(stats->ActiveConns(), 0);
    EXPECT_EQ(stats->TotalConns(), 1);
  }());
  stats->Reset();
  EXPECT_EQ(stats->BytesIn(), 0);
  EXPECT_EQ(stats->TotalConns(), 0);
}

TEST(Instance, StatusBeforeAndAfterInitStats) {
  const StatusResponse before = GetStatusDirect();
  EXPECT_FALSE(before.Connected);
  EXPECT_EQ(before.TotalConns, 0);
  auto cfg = std::make_shared<config::ClientConfig>();
  cfg->Server = "s:443";
  cfg->LocalAddr = "127.0.0.1:1080";
  InitStats(cfg);
  std::shared_ptr<Stats> first;
  {
    std::lock_guard lock(instance.mu);
    first = instance.stats;
  }
  first->totalConns = 3;
  InitStats(cfg);  // keeps the statistics
  const StatusResponse s = GetStatusDirect();
  EXPECT_TRUE(s.Connected);
  EXPECT_EQ(s.ServerAddr, "s:443");
  EXPECT_EQ(s.LocalAddr, "127.0.0.1:1080");
  EXPECT_EQ(s.TotalConns, 3);
  EXPECT_EQ(StartVPN("{}"), "vpn is already running");
}

TEST(Pools, RoundRobinOrders) {
  vpnInstance inst;
  config::ClientConfig cfg;
  cfg.Server = "127.0.0.1:1";
  cfg.H2PoolSize = 4;
  std::vector<std::size_t> order;
  auto pool = inst.getH2TransportPool(cfg, "chrome", 4);
  for (int i = 0; i < 5; ++i) {
    auto t = inst.pickH2Transport(cfg, "chrome");
    order.push_back(std::find(pool.begin(), pool.end(), t) - pool.begin());
  }
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 0}));
  cfg.H2PoolSize = 6;  // the existing pool of 4 stays
  auto t = inst.pickH2Transport(cfg, "chrome");
  EXPECT_EQ(std::find(pool.begin(), pool.end(), t) - pool.begin(), 1);
  cfg.H2PoolSize = 1;
  EXPECT_EQ(inst.pickH2Transport(cfg, "chrome"), inst.pickH2Transport(cfg, "chrome"));

  cfg.Streams = 1;
  EXPECT_EQ(inst.getOrInitStreamPool(cfg, "chrome"), nullptr);
  cfg.Streams = 3;
  auto sp = inst.getOrInitStreamPool(cfg, "chrome");
  ASSERT_NE(sp, nullptr);
  order.clear();
  for (int i = 0; i < 4; ++i) {
    auto lane = sp->Pick();
    order.push_back(std::find(sp->transports.begin(), sp->transports.end(), lane) -
                    sp->transports.begin());
  }
  EXPECT_EQ(order, (std::vector<std::size_t>{1, 2, 0, 1}));
  cfg.Streams = 5;
  EXPECT_EQ(inst.getOrInitStreamPool(cfg, "chrome"), sp);
}

}  // namespace
}  // namespace vestral::engine
