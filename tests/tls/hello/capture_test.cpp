// The current-browser profiles against what Chromium 156 and Firefox ESR 153 really sent
// (data/captures): each captured hello rebuilt from its own per-connection draws, then the rules
// that hold over many connections and that JA4 does not see.
#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "tls/hello/hello_test_util.hpp"

namespace vestral::tls::testing {
namespace {

using vestral::testing::isGreaseValue;
using vestral::testing::ja3;
using vestral::testing::ja4;
using vestral::testing::parseClientHelloMessage;
using vestral::testing::parseClientHelloRecord;
using vestral::testing::ParsedClientHello;
using vestral::testing::toHex;

const std::vector<std::string> kChromiumCaptures{
    "chromium-1",       "chromium-2",       "chromium-3",      "chromium-xvfb-1",
    "chromium-1.conn2", "chromium-2.conn2", "chromium-3.conn2"};
const std::vector<std::string> kFirefoxCaptures{"firefox-1", "firefox-2", "firefox-3",
                                                "firefox-1.conn2", "firefox-3.conn2"};

ParsedClientHello parseCapture(const std::string& name) {
  auto parsed = parseClientHelloRecord(loadHexFile("captures/" + name + ".hex"));
  EXPECT_TRUE(parsed) << name << ": " << (parsed ? "" : parsed.error().message());
  return parsed ? *parsed : ParsedClientHello{};
}

std::uint16_t greaseOrZero(std::uint16_t v) { return isGreaseValue(v) ? v : 0; }

// Everything the browser drew for this connection, pinned, so that our hello must come out equal.
Bytes rebuild(ProfileId profile, const ParsedClientHello& cap) {
  HelloPins pins;
  GreaseValues g;
  g.cipher = greaseOrZero(cap.cipherSuites.front());
  g.group = cap.supportedGroups.empty() ? 0 : greaseOrZero(cap.supportedGroups.front());
  g.ext1 = greaseOrZero(cap.extensions.front().type);
  g.ext2 = greaseOrZero(cap.extensions.back().type);
  g.version = greaseOrZero(cap.supportedVersions.front());
  g.sigalg = greaseOrZero(cap.signatureAlgorithms.front());
  if (g.ext1 == 0) g.ext2 = 0x1a1a;  // unused; only keeps the builder's distinctness rule quiet
  pins.grease = g;
  pins.canonicalOrder = true;
  const auto* ech = cap.find(0xfe0d);
  EXPECT_NE(ech, nullptr);
  if (ech == nullptr) return {};
  ByteReader r(ech->body);
  std::uint8_t type = 0, configId = 0;
  std::uint16_t kdf = 0, aead = 0;
  ByteReader enc, payload;
  EXPECT_TRUE(r.u8(type) && r.u16(kdf) && r.u16(aead) && r.u8(configId) && r.prefixed16(enc) &&
              r.prefixed16(payload) && r.empty());
  EchGreaseChoice choice;
  choice.aeadId = aead;
  choice.configId = configId;
  EXPECT_EQ(enc.rest().size(), choice.enc.size());
  std::copy_n(enc.rest().begin(), std::min(enc.rest().size(), choice.enc.size()), choice.enc.begin());
  choice.payload.assign(payload.rest().begin(), payload.rest().end());
  pins.ech = choice;

  SeededRandom random(1);
  auto builder = makeHelloBuilder(profile, random, pins);
  HelloInputs in;
  in.serverName = cap.serverName;
  std::copy_n(cap.random.begin(), 32, in.random.begin());
  in.sessionId = cap.sessionId;
  for (const auto& [group, key] : cap.keyShares) {
    if (!isGreaseValue(group)) in.keyShares.push_back({group, key});
  }
  auto message = builder->build(in);
  EXPECT_TRUE(message) << (message ? "" : message.error().message());
  return message ? *message : Bytes{};
}

std::map<std::uint16_t, Bytes> bodiesByType(const ParsedClientHello& h) {
  std::map<std::uint16_t, Bytes> out;
  for (const auto& e : h.extensions) out[e.type] = e.body;
  return out;
}

TEST(CapturedFirefox153, EveryHelloRebuildsByteForByte) {
  for (const auto& name : kFirefoxCaptures) {
    SCOPED_TRACE(name);
    const Bytes record = loadHexFile("captures/" + name + ".hex");
    const Bytes ours = rebuild(ProfileId::kFirefox153, parseCapture(name));
    EXPECT_EQ(toHex(wrapRecord(ours)), toHex(record));
  }
}

TEST(CapturedChromium156, EveryHelloRebuildsFieldByField) {
  for (const auto& name : kChromiumCaptures) {
    SCOPED_TRACE(name);
    const ParsedClientHello cap = parseCapture(name);
    auto ours = parseClientHelloRecord(wrapRecord(rebuild(ProfileId::kChrome156, cap)));
    ASSERT_TRUE(ours);
    // Only the order of the real extensions is the builder's own draw.
    EXPECT_EQ(ours->recordVersion, cap.recordVersion);
    EXPECT_EQ(ours->handshakeLength, cap.handshakeLength);
    EXPECT_EQ(ours->legacyVersion, cap.legacyVersion);
    EXPECT_EQ(ours->random, cap.random);
    EXPECT_EQ(ours->sessionId, cap.sessionId);
    EXPECT_EQ(ours->cipherSuites, cap.cipherSuites);
    EXPECT_EQ(ours->compressionMethods, cap.compressionMethods);
    EXPECT_EQ(bodiesByType(*ours), bodiesByType(cap));
    EXPECT_EQ(ours->extensions.front().type, cap.extensions.front().type);
    EXPECT_EQ(ours->extensions.back().type, cap.extensions.back().type);
    EXPECT_EQ(ja4(*ours), "t13d1517h2_8daaf6152771_cb7bf5808d99");
  }
}

// Fresh builders under many seeds, each with the inputs a dial would give it.
std::vector<ParsedClientHello> dials(ProfileId profile, const std::string& serverName, int count) {
  std::vector<ParsedClientHello> out;
  for (int seed = 1; seed <= count; ++seed) {
    SeededRandom random(static_cast<std::uint64_t>(seed) * 7919);
    auto builder = makeHelloBuilder(profile, random);
    auto message = builder->build(placeholderInputs(*builder, serverName));
    EXPECT_TRUE(message);
    if (!message) continue;
    auto parsed = parseClientHelloMessage(*message);
    EXPECT_TRUE(parsed);
    if (parsed) out.push_back(*parsed);
  }
  return out;
}

std::uint16_t echAead(const ParsedClientHello& h) {
  const auto* e = h.find(0xfe0d);
  return e == nullptr ? 0 : static_cast<std::uint16_t>(e->body[3] << 8 | e->body[4]);
}
std::size_t echPayloadLength(const ParsedClientHello& h) {
  const auto* e = h.find(0xfe0d);
  return e == nullptr ? 0 : e->body.size() - 42;  // type, kdf, aead, id, 2+32 enc, 2
}

TEST(Chromium156Dials, OrderAndGreaseRules) {
  const ParsedClientHello cap = parseCapture("chromium-1");
  std::vector<std::uint16_t> capturedReal;
  for (auto t : cap.extensionTypes()) {
    if (!isGreaseValue(t)) capturedReal.push_back(t);
  }
  std::sort(capturedReal.begin(), capturedReal.end());
  const std::vector<std::uint16_t> capturedSigAlgs(cap.signatureAlgorithms.begin() + 1,
                                                   cap.signatureAlgorithms.end());

  const auto hellos = dials(ProfileId::kChrome156, "capture.test", 300);
  std::set<std::vector<std::uint16_t>> orders;
  std::set<std::size_t> echSizes;
  int cipherEqualsVersion = 0, groupEqualsSigalg = 0;
  for (const auto& h : hellos) {
    ASSERT_GE(h.extensions.size(), 2u);
    const auto& first = h.extensions.front();
    const auto& last = h.extensions.back();
    EXPECT_TRUE(isGreaseValue(first.type) && first.body.empty());
    EXPECT_TRUE(isGreaseValue(last.type) && last.body == Bytes{0});
    EXPECT_NE(first.type, last.type);
    std::vector<std::uint16_t> real(h.extensions.size() - 2);
    std::transform(h.extensions.begin() + 1, h.extensions.end() - 1, real.begin(),
                   [](const auto& e) { return e.type; });
    orders.insert(real);
    std::sort(real.begin(), real.end());
    EXPECT_EQ(real, capturedReal);

    EXPECT_TRUE(isGreaseValue(h.cipherSuites.front()));
    EXPECT_TRUE(isGreaseValue(h.supportedGroups.front()));
    ASSERT_FALSE(h.keyShares.empty());
    EXPECT_EQ(h.keyShares.front().first, h.supportedGroups.front());
    EXPECT_EQ(h.keyShares.front().second, Bytes{0});
    EXPECT_TRUE(isGreaseValue(h.signatureAlgorithms.front()));
    EXPECT_EQ(std::vector<std::uint16_t>(h.signatureAlgorithms.begin() + 1, h.signatureAlgorithms.end()),
              capturedSigAlgs);
    cipherEqualsVersion += h.cipherSuites.front() == h.supportedVersions.front();
    groupEqualsSigalg += h.supportedGroups.front() == h.signatureAlgorithms.front();
    EXPECT_EQ(echAead(h), 0x0001);
    echSizes.insert(echPayloadLength(h));
    EXPECT_EQ(ja4(h), "t13d1517h2_8daaf6152771_cb7bf5808d99");
  }
  EXPECT_EQ(orders.size(), hellos.size()) << "every connection a fresh order";
  EXPECT_EQ(echSizes, (std::set<std::size_t>{144, 176, 208, 240}));
  // Independent draws from 16 values agree about one time in sixteen, not always.
  EXPECT_LT(cipherEqualsVersion, 60);
  EXPECT_LT(groupEqualsSigalg, 60);
}

TEST(Firefox153Dials, FixedOrderNoGreaseAndEchRules) {
  const ParsedClientHello cap = parseCapture("firefox-1");
  std::set<std::uint16_t> aeads;
  for (const auto& host : {std::string("capture.test"), hostOfLength(120)}) {
    for (const auto& h : dials(ProfileId::kFirefox153, host, 100)) {
      EXPECT_EQ(h.extensionTypes(), cap.extensionTypes());
      EXPECT_EQ(h.cipherSuites, cap.cipherSuites);
      EXPECT_EQ(h.supportedGroups, cap.supportedGroups);
      EXPECT_EQ(h.signatureAlgorithms, cap.signatureAlgorithms);
      EXPECT_EQ(h.supportedVersions, cap.supportedVersions);
      for (const char* what : {"0022", "001c", "001b"}) {
        const auto type = static_cast<std::uint16_t>(std::stoul(what, nullptr, 16));
        ASSERT_NE(h.find(type), nullptr) << what;
        EXPECT_EQ(h.find(type)->body, cap.find(type)->body) << what;
      }
      EXPECT_EQ(echPayloadLength(h), 239u);
      aeads.insert(echAead(h));
      if (host == "capture.test") {
        EXPECT_EQ(ja4(h), "t13d1617h2_86a278354501_3cbfd9057e0d");
        EXPECT_EQ(ja3(h), "6447ab086255d194909d4013b1a89e87");
      }
    }
  }
  EXPECT_EQ(aeads, (std::set<std::uint16_t>{0x0001, 0x0003}));
}

TEST(CurrentProfiles, NoSniForIpLiteralsAndTheirKeyShareRule) {
  struct Case {
    ProfileId profile;
    std::string ja4;
    bool reusesX25519;
  };
  for (const auto& c : {Case{ProfileId::kChrome156, "t13i1516h2_8daaf6152771_cb7bf5808d99", false},
                        Case{ProfileId::kFirefox153, "t13i1616h2_86a278354501_3cbfd9057e0d", true}}) {
    for (const char* ip : {"192.0.2.7", "[2001:db8::7]"}) {
      SCOPED_TRACE(ip);
      for (const auto& h : dials(c.profile, ip, 5)) {
        EXPECT_EQ(h.find(0x0000), nullptr);
        EXPECT_EQ(ja4(h), c.ja4);
      }
    }
    SeededRandom random(3);
    EXPECT_EQ(makeHelloBuilder(c.profile, random)->reusesX25519Key(), c.reusesX25519);
  }
}

}  // namespace
}  // namespace vestral::tls::testing
