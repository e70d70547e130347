// The "random" profile: a new layout per dial that always parses, offers only what the client can
// carry through, and keeps browser-like shapes (GREASE placement, padding last, shares for listed
// groups, forced ALPN not appended last).
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "tls/hello/hello_test_util.hpp"

namespace vestral::tls::testing {
namespace {

using vestral::testing::isGreaseValue;
using vestral::testing::parseClientHelloMessage;
using vestral::testing::ParsedClientHello;

std::vector<std::uint16_t> withoutGreaseCopy(std::vector<std::uint16_t> v) {
  std::erase_if(v, isGreaseValue);
  return v;
}

bool within(const std::vector<std::uint16_t>& values, const std::set<std::uint16_t>& allowed) {
  return std::all_of(values.begin(), values.end(),
                     [&](auto v) { return isGreaseValue(v) || allowed.contains(v); });
}

TEST(RandomProfile, EveryDialIsValidRealisticAndNew) {
  constexpr int kDials = 600;
  const std::set<std::uint16_t> tls13Suites{0x1301, 0x1302, 0x1303};
  // Only suites the engine can finish: a TLS 1.2 server may pick any of them.
  const std::set<std::uint16_t> suites{0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f,
                                       0xc02c, 0xc030, 0xcca9, 0xcca8};
  const std::set<std::uint16_t> groups{kGroupX25519MLKEM768, kGroupX25519, kGroupSecp256r1,
                                       kGroupSecp384r1};
  const std::set<std::uint16_t> schemes{0x0403, 0x0503, 0x0804, 0x0805,
                                        0x0806, 0x0401, 0x0501, 0x0601};

  std::set<std::string> ja4s, layouts;
  int withGrease = 0, withHybrid = 0, withPadding = 0, forcedAlpnLast = 0, forcedDials = 0,
      withoutAlpn = 0;
  for (int dial = 0; dial < kDials; ++dial) {
    SCOPED_TRACE("dial " + std::to_string(dial));
    SeededRandom r(50'000 + dial);
    auto b = makeHelloBuilder(ProfileId::kRandom, r);
    const bool forced = dial % 2 == 0;
    auto message = b->build(
        placeholderInputs(*b, "www.example.org",
                          forced ? std::optional(std::vector<std::string>{"h2"}) : std::nullopt));
    ASSERT_TRUE(message) << message.error().message();
    auto parsed = parseClientHelloMessage(*message);
    ASSERT_TRUE(parsed) << parsed.error().message();
    const ParsedClientHello& h = *parsed;
    const auto types = h.extensionTypes();

    EXPECT_EQ(h.legacyVersion, 0x0303);
    EXPECT_EQ(h.sessionId.size(), 32u);
    EXPECT_EQ(h.compressionMethods, Bytes{0});

    // Cipher suites: optional GREASE first, then all three TLS 1.3 suites, then TLS 1.2 ones.
    std::vector<std::uint16_t> ciphers = h.cipherSuites;
    const bool grease = isGreaseValue(ciphers[0]);
    if (grease) ciphers.erase(ciphers.begin());
    ASSERT_GE(ciphers.size(), 5u);
    EXPECT_EQ(std::set<std::uint16_t>(ciphers.begin(), ciphers.begin() + 3), tls13Suites);
    // AES-128-GCM for both key types, so any TLS 1.2 server finds a suite.
    for (std::uint16_t suite : {0xc02b, 0xc02f}) {
      EXPECT_NE(std::find(ciphers.begin(), ciphers.end(), suite), ciphers.end()) << suite;
    }
    EXPECT_TRUE(within(ciphers, suites));
    EXPECT_EQ(std::set<std::uint16_t>(ciphers.begin(), ciphers.end()).size(), ciphers.size());

    // GREASE: everywhere Chromium puts it, or nowhere.
    std::vector<std::size_t> greaseAt;
    for (std::size_t i = 0; i < types.size(); ++i) {
      if (isGreaseValue(types[i])) greaseAt.push_back(i);
    }
    const bool padded = !types.empty() && types.back() == 0x0015;
    if (grease) {
      ++withGrease;
      ASSERT_EQ(greaseAt.size(), 2u);
      EXPECT_EQ(greaseAt[0], 0u);
      EXPECT_EQ(greaseAt[1], types.size() - (padded ? 2 : 1));
      EXPECT_TRUE(isGreaseValue(h.supportedGroups.at(0)));
      EXPECT_TRUE(isGreaseValue(h.supportedVersions.at(0)));
      EXPECT_EQ(h.keyShares.at(0).first, h.supportedGroups[0]);
      EXPECT_EQ(h.find(0x001c), nullptr);  // record_size_limit is the NSS family's
    } else {
      EXPECT_TRUE(greaseAt.empty());
      EXPECT_FALSE(padded);
      EXPECT_EQ(h.find(0x44cd), nullptr);
      EXPECT_EQ(h.find(0x4469), nullptr);
      for (auto v : h.supportedGroups) EXPECT_FALSE(isGreaseValue(v));
      for (auto v : h.supportedVersions) EXPECT_FALSE(isGreaseValue(v));
    }

    // Padding: last, and only by the length rule.
    if (padded) {
      ++withPadding;
      const auto& body = h.extensions.back().body;
      EXPECT_TRUE(std::all_of(body.begin(), body.end(), [](auto x) { return x == 0; }));
      EXPECT_TRUE(h.handshakeLength == 512 || (body.size() == 1 && h.handshakeLength <= 516))
          << h.handshakeLength;
    }
    EXPECT_EQ(std::count(types.begin(), types.end(), 0x0015), padded ? 1 : 0);

    // Always there.
    for (std::uint16_t t : {0x0000, 0x000a, 0x000b, 0x000d, 0x002b, 0x002d, 0x0033}) {
      EXPECT_NE(h.find(t), nullptr) << t;
    }
    EXPECT_EQ(h.serverName, "www.example.org");

    // Groups and shares the engine can use; a share only for a listed group, the first share for
    // the most preferred group, shares in the groups' order.
    EXPECT_TRUE(within(h.supportedGroups, groups));
    // Under TLS 1.2 the list also bounds the curve of the server's ECDSA certificate.
    for (std::uint16_t curve : {kGroupSecp256r1, kGroupSecp384r1}) {
      EXPECT_NE(std::find(h.supportedGroups.begin(), h.supportedGroups.end(), curve), h.supportedGroups.end());
    }
    EXPECT_TRUE(within(h.signatureAlgorithms, schemes));
    EXPECT_EQ(
        std::set<std::uint16_t>(h.signatureAlgorithms.begin(), h.signatureAlgorithms.end()).size(),
        h.signatureAlgorithms.size());
    std::vector<std::uint16_t> listed, shared;
    for (auto g : h.supportedGroups) {
      if (!isGreaseValue(g)) listed.push_back(g);
    }
    for (const auto& [g, key] : h.keyShares) {
      if (isGreaseValue(g)) continue;
      shared.push_back(g);
      EXPECT_EQ(key, placeholderKey(g));
    }
    ASSERT_FALSE(shared.empty());
    EXPECT_EQ(shared[0], listed[0]);
    std::size_t at = 0;
    for (auto g : shared) {
      while (at < listed.size() && listed[at] != g) ++at;
      EXPECT_LT(at, listed.size()) << "share for unlisted or out-of-order group " << g;
    }
    if (listed[0] == kGroupX25519MLKEM768) ++withHybrid;
    EXPECT_EQ(withoutGreaseCopy(h.supportedVersions), (std::vector<std::uint16_t>{0x0304, 0x0303}));

    // ALPN: the forced list where the layout put it; ALPS only beside ALPN.
    if (forced) {
      ++forcedDials;
      EXPECT_EQ(h.alpn, std::vector<std::string>{"h2"});
      const auto alpnAt = std::find(types.begin(), types.end(), 0x0010) - types.begin();
      const auto lastReal =
          static_cast<long>(types.size()) - 1 - (padded ? 1 : 0) - (grease ? 1 : 0);
      if (alpnAt == lastReal) ++forcedAlpnLast;
    } else if (h.alpn.empty()) {
      ++withoutAlpn;
    }
    if (h.find(0x44cd) || h.find(0x4469)) {
      EXPECT_FALSE(h.alpn.empty());
    }
    if (const auto* cc = h.find(0x001b)) {
      ByteReader r(cc->body), list;
      std::uint16_t alg = 0;
      ASSERT_TRUE(r.prefixed8(list));
      while (list.u16(alg)) EXPECT_TRUE(alg >= 1 && alg <= 3) << alg;
    }
    EXPECT_EQ(vestral::testing::ja4(h).substr(0, 4), "t13d");

    // The engine's view agrees with the wire.
    EXPECT_EQ(b->offer().keyShareGroups, shared);
    EXPECT_EQ(b->offer().alpn, h.alpn);
    EXPECT_EQ(b->offer().signatureSchemes, h.signatureAlgorithms);

    ja4s.insert(vestral::testing::ja4(h));
    layouts.insert(vestral::testing::ja3String(h));
  }
  // New per dial, with every shape showing up.
  EXPECT_GT(layouts.size(), static_cast<std::size_t>(kDials * 0.97));
  EXPECT_GT(ja4s.size(), static_cast<std::size_t>(kDials * 0.9));
  EXPECT_GT(withGrease, kDials / 2);
  EXPECT_LT(withGrease, kDials * 9 / 10);
  EXPECT_GT(withHybrid, kDials / 4);
  EXPECT_LT(withHybrid, kDials * 3 / 4);
  EXPECT_GT(withPadding, kDials / 10);
  EXPECT_GT(withoutAlpn, 0);
  // A forced list sits anywhere, not last by rule (about 1 in 12 by chance).
  EXPECT_LT(forcedAlpnLast, forcedDials / 5);
}

TEST(RandomProfile, SameSeedSameLayout) {
  SeededRandom a(77), b(77);
  auto x = makeHelloBuilder(ProfileId::kRandom, a);
  auto y = makeHelloBuilder(ProfileId::kRandom, b);
  const auto one = x->build(placeholderInputs(*x, "example.com"));
  const auto two = y->build(placeholderInputs(*y, "example.com"));
  ASSERT_TRUE(one && two);
  EXPECT_EQ(*one, *two);
}

}  // namespace
}  // namespace vestral::tls::testing
