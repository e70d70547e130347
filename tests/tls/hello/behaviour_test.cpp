// Per-connection behaviour of the builders: Chrome's permutation, GREASE draws, the retried hello
// after HelloRetryRequest, forced ALPN lists, server names and bad inputs.
#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "tls/hello/profile.hpp"
#include "tls/hello/hello_test_util.hpp"

namespace vestral::tls::testing {
namespace {

using vestral::testing::isGreaseValue;
using vestral::testing::parseClientHelloMessage;
using vestral::testing::ParsedClientHello;
using vestral::testing::toHex;

// Records a test failure when either the build or the parse fails, then returns an empty
// ParsedClientHello so the calling test can keep going; any later check then fails on empty
// fields.
ParsedClientHello parse(const Result<Bytes>& message) {
  EXPECT_TRUE(message.has_value()) << (message ? "" : message.error().message());
  if (!message) return {};
  auto parsed = parseClientHelloMessage(*message);
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().message());
  return parsed ? *parsed : ParsedClientHello{};
}

// Returns the same byte forever.
class ConstantRandom final : public RandomSource {
 public:
  explicit ConstantRandom(std::uint8_t b) : b_(b) {}
  // Always succeeds and sets every byte of the span to the same value. This makes every random
  // draw a builder makes come out identical, which the GREASE collision test relies on.
  Status fill(std::span<std::uint8_t> out) override {
    std::fill(out.begin(), out.end(), b_);
    return {};
  }

 private:
  std::uint8_t b_;
};

// Builds one Chrome hello in canonical order, then 4000 hellos with different seeds. Each of these
// must have 18 extensions, with GREASE first and last and none in between. For every extension it
// counts how often it lands at each of the 16 inner positions.
TEST(ChromeOrder, IsAUniformPermutationWithGreaseFirstAndLast) {
  constexpr int kBuilds = 4000;
  // extension type -> counts per position 1..16
  std::map<std::uint16_t, std::array<int, 18>> seen;
  // Reference order, taken from a builder pinned to canonicalOrder. The loop below reads each
  // extension's own canonical slot from it.
  std::vector<std::uint16_t> canonical;
  {
    HelloPins pins;
    pins.canonicalOrder = true;
    SeededRandom r(0);
    auto b = makeHelloBuilder(ProfileId::kChrome, r, pins);
    canonical = parse(b->build(placeholderInputs(*b, "example.com"))).extensionTypes();
  }
  // 16 real extensions plus the two GREASE ones at the ends.
  ASSERT_EQ(canonical.size(), 18u);
  std::set<std::vector<std::uint16_t>> orders;
  for (int i = 0; i < kBuilds; ++i) {
    SeededRandom r(1000 + i);
    auto b = makeHelloBuilder(ProfileId::kChrome, r);
    const auto types = parse(b->build(placeholderInputs(*b, "example.com"))).extensionTypes();
    ASSERT_EQ(types.size(), 18u);
    ASSERT_TRUE(isGreaseValue(types.front()));
    ASSERT_TRUE(isGreaseValue(types.back()));
    for (std::size_t p = 1; p + 1 < types.size(); ++p) {
      ASSERT_FALSE(isGreaseValue(types[p]));
      // Index 0 and 17 of each counts array stay unused; only the inner positions 1 through 16 are
      // filled.
      seen[types[p]][p]++;
    }
    // Only the inner 16 types go into the set, since the GREASE values at the ends differ between
    // seeds anyway.
    orders.insert({types.begin() + 1, types.end() - 1});
  }
  EXPECT_EQ(orders.size(),
            static_cast<std::size_t>(kBuilds));  // 16! orders: repeats are all but impossible
  ASSERT_EQ(seen.size(), 16u);
  // Position 0 and the last position are skipped because they hold GREASE, whose values change
  // between builds.
  for (std::size_t canonicalPos = 1; canonicalPos + 1 < canonical.size(); ++canonicalPos) {
    const auto& counts = seen[canonical[canonicalPos]];
    SCOPED_TRACE(fmt::format("extension {:#06x}", canonical[canonicalPos]));
    for (std::size_t p = 1; p <= 16; ++p) {
      // Uniform: 250 expected per cell. The skip-fixed Fisher-Yates the reference warns about keeps
      // an extension at its canonical place ~11.7% of the time (~470 here).
      EXPECT_GT(counts[p], 150) << "position " << p;
      // A limit of 360 lies between the uniform 250 and the ~470 a biased shuffle gives. A shuffle
      // that tends to leave extensions in place fails here, while chance spread around 250 stays
      // inside 150 to 360.
      EXPECT_LT(counts[p], 360) << "position " << p;
    }
  }
}

// For each GREASE-using profile, 400 seeds are drawn. Five GREASE slots are read from each hello:
// the first cipher suite, the first group, the first version and the two GREASE extensions. Every
// slot must take all 16 GREASE values.
TEST(Grease, EachSlotTakesAllSixteenValuesAndTheExtensionsDiffer) {
  for (auto profile : {ProfileId::kChrome, ProfileId::kSafari, ProfileId::kEdge}) {
    std::array<std::set<std::uint16_t>, 5> values;  // cipher, group, version, ext1, ext2
    for (int i = 0; i < 400; ++i) {
      SeededRandom r(i);
      auto b = makeHelloBuilder(profile, r);
      const auto h = parse(b->build(placeholderInputs(*b, "example.com")));
      std::vector<std::uint16_t> ext;
      for (auto t : h.extensionTypes()) {
        if (isGreaseValue(t)) ext.push_back(t);
      }
      // Exactly two GREASE extension types appear, and they must never be equal.
      ASSERT_EQ(ext.size(), 2u);
      ASSERT_NE(ext[0], ext[1]);
      // The first key share is a GREASE group equal to the first supported group, and its key is
      // the single byte 0.
      ASSERT_TRUE(isGreaseValue(h.keyShares.at(0).first));
      ASSERT_EQ(h.keyShares[0].first, h.supportedGroups[0]);
      ASSERT_EQ(h.keyShares[0].second, Bytes{0});
      for (auto [slot, v] : std::map<int, std::uint16_t>{{0, h.cipherSuites[0]},
                                                         {1, h.supportedGroups[0]},
                                                         {2, h.supportedVersions[0]},
                                                         {3, ext[0]},
                                                         {4, ext[1]}}) {
        ASSERT_TRUE(isGreaseValue(v));
        values[slot].insert(v);
      }
    }
    // Missing one of 16 values in 400 uniform draws has chance about (15/16)^400 ≈ 6e-12 per
    // value, so a full set of 16 is expected unless the draw is biased.
    for (const auto& s : values) EXPECT_EQ(s.size(), 16u);
  }
}

TEST(Grease, EqualExtensionValuesAreSeparated) {
  // Every draw gives 0x5a5a; the second GREASE extension must move to 0x4a4a.
  ConstantRandom r(0x55);
  auto b = makeHelloBuilder(ProfileId::kEdge, r);
  const auto h = parse(b->build(placeholderInputs(*b, "example.com")));
  const auto types = h.extensionTypes();
  EXPECT_EQ(types.front(), 0x5a5a);
  // Edge puts its second GREASE extension just before padding, which is the last extension.
  EXPECT_EQ(types[types.size() - 2], 0x4a4a);  // before padding
  EXPECT_EQ(h.cipherSuites[0], 0x5a5a);
  EXPECT_EQ(h.supportedGroups[0], 0x5a5a);
  EXPECT_EQ(h.supportedVersions[0], 0x5a5a);
}

// For Chrome and Firefox, 200 seeds are drawn. Each hello's 0xfe0d body is parsed field by field:
// outer byte, KDF, AEAD, config id, a 16-bit-prefixed enc and a 16-bit-prefixed payload, with
// nothing left over. The seen sizes and AEADs must match the expected sets exactly, and the random
// parts must vary per connection.
TEST(EchGrease, SizesAndContentAreDrawnPerConnection) {
  struct Case {
    ProfileId profile;
    std::set<std::size_t> payloadSizes;
    std::set<std::uint16_t> aeads;
  };
  // Chrome picks AES-128-GCM as it does on machines with AES hardware; Firefox either.
  for (const auto& c : {Case{ProfileId::kChrome, {144, 176, 208, 240}, {0x0001}},
                        Case{ProfileId::kFirefox, {239}, {0x0001, 0x0003}}}) {
    std::set<std::size_t> sizes;
    std::set<std::uint16_t> aeads;
    std::set<Bytes> encs, payloads;
    std::set<std::uint8_t> configIds;
    for (std::uint64_t seed = 1; seed <= 200; ++seed) {
      SeededRandom r(seed);
      auto b = makeHelloBuilder(c.profile, r);
      const auto h = parse(b->build(placeholderInputs(*b, "example.com")));
      ByteReader body(h.find(0xfe0d)->body), enc, payload;
      // outer starts at 1, so it cannot be mistaken for a parsed 0 if reading fails; the ASSERT
      // catches failed reads anyway.
      std::uint8_t outer = 1, configId = 0;
      std::uint16_t kdf = 0, aead = 0;
      ASSERT_TRUE(body.u8(outer) && body.u16(kdf) && body.u16(aead) && body.u8(configId) &&
                  body.prefixed16(enc) && body.prefixed16(payload) && body.empty());
      // The enc field is always 32 bytes, whatever the profile.
      ASSERT_EQ(enc.remaining(), 32u);
      sizes.insert(payload.remaining());
      aeads.insert(aead);
      configIds.insert(configId);
      encs.emplace(enc.rest().begin(), enc.rest().end());
      payloads.emplace(payload.rest().begin(), payload.rest().end());
    }
    EXPECT_EQ(sizes, c.payloadSizes);
    EXPECT_EQ(aeads, c.aeads);
    // 200 one-byte draws from 256 values give about 256·(1−(255/256)^200) ≈ 139 distinct ids on
    // average, so more than 100 is expected.
    EXPECT_GT(configIds.size(), 100u);
    // Every one of the 200 enc values and payloads must be unique, so none is reused across
    // connections.
    EXPECT_EQ(encs.size(), 200u);
    EXPECT_EQ(payloads.size(), 200u);
  }
}

// --- HelloRetryRequest
// ----------------------------------------------------------------------------

struct RetryCase {
  ProfileId profile;
  std::uint16_t requestedGroup;
  // Holds the type of the extension the cookie must directly follow in the retried hello; 0 skips
  // that check.
  std::uint16_t cookieAfter;  // extension the cookie follows; 0: anywhere (Chrome's permutation)
};

class Retry : public ::testing::TestWithParam<RetryCase> {};

// Each seed builds a first hello, then rebuilds from the same builder with one share of the
// requested group and a cookie. Cipher suites, groups, versions and the ECH, ALPN and signature
// algorithm bodies must stay the same. The extension order must also match once the cookie and the
// padding are removed.
TEST_P(Retry, KeepsOrderGreaseAndEchAndCarriesOneShareAndTheCookie) {
  const RetryCase& c = GetParam();
  const Bytes cookie{0xc0, 0x0c, 0x1e, 0x00, 0x01};
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    SeededRandom r(seed);
    auto b = makeHelloBuilder(c.profile, r);
    HelloInputs in = placeholderInputs(*b, "example.com");
    const auto first = parse(b->build(in));

    // Swaps the shares for a single one of the requested group, as a client does after
    // HelloRetryRequest.
    in.keyShares = {{c.requestedGroup, placeholderKey(c.requestedGroup)}};
    in.cookie = cookie;
    auto second = b->build(in);
    const auto retry = parse(second);
    // Checked after parse, which already reported any error; this stops the test before the checks
    // below read empty data.
    ASSERT_TRUE(second);

    EXPECT_EQ(retry.cipherSuites, first.cipherSuites);
    EXPECT_EQ(retry.supportedGroups, first.supportedGroups);
    EXPECT_EQ(retry.supportedVersions, first.supportedVersions);
    for (std::uint16_t t : {0xfe0d, 0x0010, 0x000d}) {
      if (first.find(t)) {
        EXPECT_EQ(retry.find(t)->body, first.find(t)->body) << t;
      }
    }

    // Same sequence once the cookie (and padding, which is measured afresh) is taken out.
    auto types = retry.extensionTypes();
    auto firstTypes = first.extensionTypes();
    // Padding is dropped from the first list as well, because it may appear in one hello and not
    // the other.
    std::erase(firstTypes, 0x0015);
    const auto cookieAt = std::find(types.begin(), types.end(), 0x002c);
    ASSERT_NE(cookieAt, types.end());
    if (c.cookieAfter != 0) {
      ASSERT_NE(cookieAt, types.begin());
      EXPECT_EQ(*(cookieAt - 1), c.cookieAfter);
    }
    types.erase(cookieAt);
    std::erase(types, 0x0015);
    EXPECT_EQ(types, firstTypes);

    const auto* cookieExt = retry.find(0x002c);
    // The cookie body is a two-byte length followed by the cookie: 00 05 then the five cookie
    // bytes.
    Bytes want{0x00, static_cast<std::uint8_t>(cookie.size())};
    want.insert(want.end(), cookie.begin(), cookie.end());
    EXPECT_EQ(cookieExt->body, want);

    // One share, the requested group's; no GREASE share in the retry.
    ASSERT_EQ(retry.keyShares.size(), 1u);
    EXPECT_EQ(retry.keyShares[0].first, c.requestedGroup);
    // The builder's offer lists only the requested group, so later steps see which share was sent.
    EXPECT_EQ(b->offer().keyShareGroups, std::vector<std::uint16_t>{c.requestedGroup});
    if (const auto* pad = retry.find(0x0015)) {
      // The two extra entries are the cookie and the padding that were erased from types.
      EXPECT_EQ(types.size() + 2, retry.extensions.size());
      EXPECT_EQ(retry.extensions.back().type, 0x0015);
      // Either the padding brings the handshake to exactly 512 bytes, or it is a one-byte padding
      // and the length stays at or below 516.
      EXPECT_TRUE(retry.handshakeLength == 512 ||
                  (pad->body.size() == 1 && retry.handshakeLength <= 516));
    }
  }
}

// Chrome's cookie position is random, hence 0. Firefox places it after signature algorithms
// (0x000d), while Safari and Edge place it after supported versions (0x002b).
INSTANTIATE_TEST_SUITE_P(Profiles, Retry,
                         ::testing::Values(RetryCase{ProfileId::kChrome, kGroupSecp256r1, 0},
                                           RetryCase{ProfileId::kChrome, kGroupSecp384r1, 0},
                                           RetryCase{ProfileId::kFirefox, kGroupSecp384r1, 0x000d},
                                           RetryCase{ProfileId::kSafari, kGroupSecp256r1, 0x002b},
                                           RetryCase{ProfileId::kEdge, kGroupSecp384r1, 0x002b}));

// Over 300 seeds, building twice from one builder must give the same order each time. Collected
// across seeds, the cookie's index must cover 1 through 17: 17 slots in a 19-entry list, with
// GREASE at index 0 and index 18.
TEST(Retry, ChromeCookieSlotIsDrawnWithTheOrder) {
  // The cookie has its own place in the permutation: over many connections it lands everywhere
  // between the GREASE extensions, but for one connection it is fixed from the start.
  std::set<std::size_t> positions;
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    SeededRandom r(seed);
    auto b = makeHelloBuilder(ProfileId::kChrome, r);
    HelloInputs in = placeholderInputs(*b, "example.com");
    in.keyShares = {{kGroupSecp256r1, placeholderKey(kGroupSecp256r1)}};
    in.cookie = {1, 2, 3};
    const auto once = parse(b->build(in)).extensionTypes();
    const auto twice = parse(b->build(in)).extensionTypes();
    ASSERT_EQ(once, twice);
    positions.insert(std::find(once.begin(), once.end(), 0x002c) - once.begin());
  }
  EXPECT_EQ(positions.size(), 17u);
  EXPECT_EQ(*positions.begin(), 1u);
  EXPECT_EQ(*positions.rbegin(), 17u);
}

// A cookie alone leaves the first hello's two shares, a GREASE share then X25519, and still adds
// the cookie extension.
TEST(Retry, CookieWithoutNewGroupKeepsTheFirstShares) {
  SeededRandom r(3);
  auto b = makeHelloBuilder(ProfileId::kEdge, r);
  HelloInputs in = placeholderInputs(*b, "example.com");
  in.cookie = {9, 9};
  const auto h = parse(b->build(in));
  ASSERT_EQ(h.keyShares.size(), 2u);
  EXPECT_TRUE(isGreaseValue(h.keyShares[0].first));
  EXPECT_EQ(h.keyShares[1].first, kGroupX25519);
  EXPECT_NE(h.find(0x002c), nullptr);
}

// Each case breaks one input and the build must fail. A second build with fresh inputs must then
// succeed, so a refused build leaves the builder's state usable.
TEST(Build, RefusesInputsThatDoNotFitTheHello) {
  struct Case {
    const char* what;
    ProfileId profile;
    std::function<void(HelloInputs&)> change;
  };
  const std::vector<Case> cases{
      {"group the hello does not list", ProfileId::kChrome,
       [](HelloInputs& in) {
         in.keyShares = {{0x0019, Bytes(133, 4)}};
       }},
      {"GREASE group", ProfileId::kChrome,
       [](HelloInputs& in) {
         in.keyShares = {{0x4a4a, Bytes{0}}};
       }},
      {"wrong key length", ProfileId::kFirefox,
       [](HelloInputs& in) { in.keyShares[0].keyExchange.pop_back(); }},
      {"shares in another order", ProfileId::kChrome,
       [](HelloInputs& in) { std::swap(in.keyShares[0], in.keyShares[1]); }},
      {"no shares", ProfileId::kSafari, [](HelloInputs& in) { in.keyShares.clear(); }},
      {"session id too long", ProfileId::kEdge, [](HelloInputs& in) { in.sessionId.resize(33); }},
      {"empty ALPN protocol", ProfileId::kChrome,
       [](HelloInputs& in) {
         in.alpn = std::vector<std::string>{"h2", ""};
       }},
      {"ALPN protocol over 255 bytes", ProfileId::kFirefox,
       [](HelloInputs& in) { in.alpn = std::vector<std::string>{std::string(256, 'x')}; }},
      {"server name beyond the extension's length", ProfileId::kFirefox,
       [](HelloInputs& in) { in.serverName = std::string(70000, 'a'); }},
  };
  // The same seed for every case, so each one differs from a good build only by its change.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SeededRandom r(5);
    auto b = makeHelloBuilder(c.profile, r);
    HelloInputs in = placeholderInputs(*b, "example.com");
    c.change(in);
    EXPECT_FALSE(b->build(in).has_value());
    // The builder stays usable.
    EXPECT_TRUE(b->build(placeholderInputs(*b, "example.com")).has_value());
  }
}

// --- ALPN
// -------------------------------------------------------------------------------------------

TEST(Alpn, ForcedListReplacesTheProtocolsInPlaceAndLeavesAlpsAlone) {
  for (std::uint64_t seed = 1; seed <= 10; ++seed) {
    // Two builders with the same seed draw the same order and GREASE. The only difference is the
    // forced ALPN list passed to one of them.
    SeededRandom r1(seed), r2(seed);
    auto own = makeHelloBuilder(ProfileId::kChrome, r1);
    auto forced = makeHelloBuilder(ProfileId::kChrome, r2);
    const auto a = parse(own->build(placeholderInputs(*own, "example.com")));
    const auto b = parse(forced->build(
        placeholderInputs(*forced, "example.com", std::vector<std::string>{"http/1.1"})));
    EXPECT_EQ(a.extensionTypes(), b.extensionTypes());
    EXPECT_EQ(a.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
    EXPECT_EQ(b.alpn, std::vector<std::string>{"http/1.1"});
    // The ALPS extension still lists h2, matching offer().alpsProtocols, even though ALPN now
    // offers only http/1.1.
    EXPECT_EQ(toHex(b.find(0x44cd)->body), "0003026832");
    EXPECT_EQ(forced->offer().alpsProtocols, std::vector<std::string>{"h2"});
    EXPECT_EQ(forced->offer().alpsCodepoint, 0x44cd);
    EXPECT_EQ(forced->offer().alpn, std::vector<std::string>{"http/1.1"});
    // Every extension except ALPN must have the same body in both hellos.
    for (const auto& e : a.extensions) {
      if (e.type != 0x0010) {
        EXPECT_EQ(b.find(e.type)->body, e.body) << e.type;
      }
    }
  }
}

// An empty forced list counts as no forced list, so the profile's own protocols are sent.
TEST(Alpn, EmptyForcedListSendsTheBrowsersOwn) {
  SeededRandom r(2);
  auto b = makeHelloBuilder(ProfileId::kSafari, r);
  const auto h = parse(b->build(placeholderInputs(*b, "example.com", std::vector<std::string>{})));
  EXPECT_EQ(h.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
}

// Uses a minimal table with no ALPN entry. Without a forced list no 0x0010 is sent; with one, ALPN
// is appended after all table extensions.
TEST(Alpn, AppendedLastWhenTheProfileHasNone) {
  using namespace hello;
  static constexpr std::array<std::uint16_t, 1> kCiphers{0x1301};
  static constexpr std::array<std::uint16_t, 1> kGroups{kGroupX25519};
  static constexpr std::array<std::uint16_t, 1> kSchemes{0x0804};
  static constexpr std::array<std::uint16_t, 1> kVersions{0x0304};
  static constexpr std::array<ExtensionEntry, 5> kExtensions{{
      {ExtKind::kServerName, ext::kServerName},
      {ExtKind::kSupportedGroups, ext::kSupportedGroups},
      {ExtKind::kKeyShare, ext::kKeyShare},
      {ExtKind::kSignatureAlgorithms, ext::kSignatureAlgorithms},
      {ExtKind::kSupportedVersions, ext::kSupportedVersions},
  }};
  static constexpr ProfileTable kBare{.cipherSuites = kCiphers,
                                      .supportedGroups = kGroups,
                                      .keyShareGroups = kGroups,
                                      .signatureSchemes = kSchemes,
                                      .versions = kVersions,
                                      .extensions = kExtensions};
  SeededRandom r(1);
  auto b = makeTableBuilder(kBare, r);
  const auto plain = parse(b->build(placeholderInputs(*b, "example.com")));
  EXPECT_EQ(plain.find(0x0010), nullptr);
  const auto h =
      parse(b->build(placeholderInputs(*b, "example.com", std::vector<std::string>{"h2"})));
  EXPECT_EQ(h.extensionTypes(),
            (std::vector<std::uint16_t>{0x0000, 0x000a, 0x0033, 0x000d, 0x002b, 0x0010}));
  EXPECT_EQ(h.alpn, std::vector<std::string>{"h2"});
}

// --- server names
// ---------------------------------------------------------------------------------

TEST(ServerName, IpLiteralsGetNoSni) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"example.com", "example.com"},
      {"example.com.", "example.com"},
      {"example.com..", "example.com"},
      {"", ""},
      {"192.0.2.1", ""},
      {"::1", ""},
      {"[::1]", ""},
      {"2001:db8::8a2e:370:7334", ""},
      {"fe80::1%eth0", ""},
      {"[fe80::1%en0]", ""},
      {"::ffff:192.0.2.1", ""},
      {"192.0.2.1.", "192.0.2.1"},  // not an address with the dot; the dot goes
      {"1.2.3", "1.2.3"},           // not a dotted quad
      {"[example.com]", "[example.com]"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
  };
  // Trailing dots are stripped. IPv4, IPv6, bracketed and zone-scoped literals give an empty name.
  // Strings that only resemble addresses, such as 1.2.3 or a bracketed hostname, are kept as they
  // are.
  for (const auto& [in, want] : cases) EXPECT_EQ(sniHostName(in), want) << in;

  SeededRandom r(1);
  auto b = makeHelloBuilder(ProfileId::kFirefox, r);
  // A bracketed IPv6 literal leads to no server_name extension at all, not an empty one.
  EXPECT_EQ(parse(b->build(placeholderInputs(*b, "[2001:db8::1]"))).find(0x0000), nullptr);
  // Case is kept; only the trailing dot goes.
  EXPECT_EQ(parse(b->build(placeholderInputs(*b, "Example.COM."))).serverName, "Example.COM");
}

// Builds twice from one builder with the same inputs and compares the bytes. The random profile is
// included, since its draws are fixed at construction too.
TEST(Build, SameInputsGiveTheSameBytes) {
  // Everything random is fixed when the builder is made.
  for (auto profile : {ProfileId::kChrome, ProfileId::kFirefox, ProfileId::kRandom}) {
    SeededRandom r(11);
    auto b = makeHelloBuilder(profile, r);
    const HelloInputs in = placeholderInputs(*b, "example.com");
    const auto once = b->build(in), twice = b->build(in);
    ASSERT_TRUE(once && twice);
    EXPECT_EQ(*once, *twice);
  }
}

}  // namespace
}  // namespace vestral::tls::testing
