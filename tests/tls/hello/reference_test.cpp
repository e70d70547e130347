// The browser profiles against their reference layouts (tests/tls/hello/data/*.json): the exact
// example records, the layout field by field under fresh per-connection draws, the lengths and
// padding the references derive, and the JA3/JA4 values they list.
#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "tls/hello/hello_test_util.hpp"

namespace vestral::tls::testing {
namespace {

using json = nlohmann::json;
using vestral::testing::fromHex;
using vestral::testing::isGreaseValue;
using vestral::testing::parseClientHelloRecord;
using vestral::testing::ParsedClientHello;
using vestral::testing::toHex;

// Profile names that each parameterized suite below runs; every name is passed both to
// loadReference and to profileId, so each one needs a reference file and a matching profile.
const std::vector<std::string> kBrowsers{"chrome", "firefox", "safari", "edge"};

// Parses hex text with or without a 0x prefix, since stoul in base 16 accepts both: "0xfe0d" and
// "fe0d" both give 0xfe0d. Non-hex text throws std::invalid_argument, and a value above 0xffff is
// cut by the cast without notice.
std::uint16_t hexId(const std::string& s) {
  return static_cast<std::uint16_t>(std::stoul(s, nullptr, 16));
}

// Round-trips the message through wrapRecord, so callers can check record-level fields such as
// recordVersion. On a parse failure the test is marked failed but keeps running with a
// default-constructed ParsedClientHello.
ParsedClientHello parse(const Bytes& message) {
  auto parsed = parseClientHelloRecord(wrapRecord(message));
  // error() is called only when parsing failed, because the ternary reads it on the failing branch
  // alone.
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().message());
  return parsed ? *parsed : ParsedClientHello{};
}

// --- exact example records ----------------------------------------------------------------------

class ExampleRecord : public ::testing::TestWithParam<std::string> {};

// Pins every per-connection draw (GREASE values, extension order, the ECH GREASE fields) to the
// reference's example inputs, so the only thing left to compare is the built record against
// record_hex, byte for byte.
TEST_P(ExampleRecord, MatchesReferenceByteForByte) {
  const json ref = loadReference(GetParam());
  const json& inputs = ref["example"]["inputs"];
  HelloPins pins;
  // The five GREASE slots are taken from the reference in the order cipher, group, ext1, ext2,
  // version.
  pins.grease = GreaseValues{hexId(inputs["grease"]["cipher"]), hexId(inputs["grease"]["group"]),
                             hexId(inputs["grease"]["ext1"]), hexId(inputs["grease"]["ext2"]),
                             hexId(inputs["grease"]["version"])};
  // Keeps the extensions in the order the reference lists; without it the drawn order would break
  // the byte-for-byte match.
  pins.canonicalOrder = true;
  EchGreaseChoice ech;
  ech.aeadId = hexId(inputs["ech"]["aead_id"]);
  ech.configId = static_cast<std::uint8_t>(hexId(inputs["ech"]["config_id"]));
  // The payload length is a decimal string in the reference, read with stoul. Both enc and payload
  // get fixed fill bytes so that they match the example.
  ech.enc.fill(0xec);
  ech.payload.assign(std::stoul(inputs["ech"]["payload"].get<std::string>()),
                     0xe0);  // "N bytes of 0xe0"
  pins.ech = ech;

  // Seed 1 must reproduce the random and session id the reference used. The two ASSERTs below
  // check this first, so a change in the random source shows up as a clear input mismatch rather
  // than a whole-record diff.
  SeededRandom random(1);
  auto builder = makeHelloBuilder(profileId(GetParam()), random, pins);
  HelloInputs in = placeholderInputs(*builder, inputs["server_name"]);
  ASSERT_EQ(toHex(in.random), inputs["random_hex"].get<std::string>());
  ASSERT_EQ(toHex(in.sessionId), inputs["session_id_hex"].get<std::string>());

  auto message = builder->build(in);
  ASSERT_TRUE(message) << message.error().message();
  // The length compares the bare handshake message; the hex compares the same message after
  // wrapRecord has added the record header.
  EXPECT_EQ(message->size(), ref["example"]["handshake_length"].get<std::size_t>());
  EXPECT_EQ(toHex(wrapRecord(*message)), ref["example"]["record_hex"].get<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Browsers, ExampleRecord, ::testing::ValuesIn(kBrowsers));

// --- layout under fresh draws -------------------------------------------------------------------

struct LayoutCase {
  // Reference name, used for loadReference, for profileId and as the prefix of the test name.
  std::string profile;
  // sniHostName turns this into the SNI host, or into an empty string when no SNI is sent.
  // "example.com" and "example.com." both expect 1572 (1561 + 11), so the trailing dot never
  // reaches the wire.
  std::string serverName;                        // as configured
  std::optional<std::vector<std::string>> alpn;  // forced list
  // For the chrome profile the test adds the ECH payload length it reads from each drawn hello.
  std::size_t handshakeLength;                   // without Chrome's GREASE ECH payload
  // Worked example for safari: unpadded 302 + 11 bytes of "example.com" gives 313, which lies in
  // 256..511, so padding brings it to 512 with a body of 512 - 313 - 4 = 195. A 206-byte host
  // gives 508, which still needs the 4-byte header plus a 1-byte body, so 513. A 210-byte host
  // gives exactly 512, which is outside the range, so no padding.
  int paddingBody;                               // -1: no padding extension
};

// gtest calls this to print a case in failure messages. It shows only the host's length, because
// several hosts come from hostOfLength.
void PrintTo(const LayoutCase& c, std::ostream* os) {
  *os << c.profile << " server name of " << c.serverName.size() << " bytes"
      << (c.alpn ? ", forced ALPN" : "");
}

// Test names need to be unique. The index suffix provides that: both "example.com" and
// "example.com." produce "chrome_name" without it.
std::string caseName(const ::testing::TestParamInfo<LayoutCase>& info) {
  const auto& c = info.param;
  std::string name = c.profile + "_";
  // Hosts longer than 20 bytes are named by their length, for example "host205". Shorter ones
  // become "ip" when sniHostName gives no host (as for "[2001:db8::1]" or "fe80::1%eth0"), and
  // "name" otherwise.
  name += c.serverName.size() > 20            ? "host" + std::to_string(c.serverName.size())
          : sniHostName(c.serverName).empty() ? "ip"
                                              : "name";
  if (c.alpn) name += "_alpn" + std::to_string(c.alpn->size());
  return name + "_" + std::to_string(info.index);
}

// Lengths and padding as the references derive them: Chrome 1561 + host + ECH payload (1552 without
// SNI), Firefox 643 + host (634), Safari unpadded 302 + host (293), Edge 288 + host (279); a forced
// ["h2"] is 9 bytes shorter; Safari and Edge pad 256..511 to 512 with at least a 1-byte body.
const std::vector<LayoutCase> kLayoutCases{
    {"chrome", "example.com", std::nullopt, 1572, -1},
    {"chrome", "example.com.", std::nullopt, 1572, -1},
    {"chrome", "192.0.2.1", std::nullopt, 1552, -1},
    {"chrome", "[2001:db8::1]", std::nullopt, 1552, -1},
    {"chrome", "example.com", std::vector<std::string>{"h2"}, 1563, -1},
    {"chrome", "example.com", std::vector<std::string>{"h2", "http/1.1"}, 1572, -1},
    {"firefox", "example.com", std::nullopt, 654, -1},
    {"firefox", "fe80::1%eth0", std::nullopt, 634, -1},
    {"firefox", "example.com", std::vector<std::string>{"h2"}, 645, -1},
    {"safari", "example.com", std::nullopt, 512, 195},
    {"safari", hostOfLength(205), std::nullopt, 512, 1},
    {"safari", hostOfLength(206), std::nullopt, 513, 1},
    {"safari", hostOfLength(209), std::nullopt, 516, 1},
    {"safari", hostOfLength(210), std::nullopt, 512, -1},
    {"safari", "10.0.0.1", std::nullopt, 512, 215},
    {"safari", hostOfLength(214), std::vector<std::string>{"h2"}, 512, 1},
    {"safari", hostOfLength(215), std::vector<std::string>{"h2"}, 513, 1},
    {"safari", hostOfLength(219), std::vector<std::string>{"h2"}, 512, -1},
    {"safari", "10.0.0.1", std::vector<std::string>{"h2"}, 512, 224},
    {"edge", "example.com", std::nullopt, 512, 209},
    {"edge", hostOfLength(219), std::nullopt, 512, 1},
    {"edge", hostOfLength(220), std::nullopt, 513, 1},
    {"edge", hostOfLength(223), std::nullopt, 516, 1},
    {"edge", hostOfLength(224), std::nullopt, 512, -1},
    {"edge", "::1", std::nullopt, 512, 229},
    {"edge", hostOfLength(228), std::vector<std::string>{"h2"}, 512, 1},
    {"edge", hostOfLength(233), std::vector<std::string>{"h2"}, 512, -1},
    {"edge", "::1", std::vector<std::string>{"h2"}, 512, 238},
};

class Layout : public ::testing::TestWithParam<LayoutCase> {};

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not scanned again.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Each case is built under 40 fresh seeds. Every hello is checked against the reference: the
// header fields, the cipher list with the drawn GREASE values filled in, the extension types and
// bodies, the ECH GREASE extension against its listed choices, the total length, and the offer the
// engine keeps.
TEST_P(Layout, FollowsReference) {
  const LayoutCase& c = GetParam();
  const json ref = loadReference(c.profile);
  const bool greased = !ref["grease"].is_null();
  const bool shuffled = ref["extension_order"]["shuffled"].get<bool>();

  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    SeededRandom random(seed);
    auto builder = makeHelloBuilder(profileId(c.profile), random);
    HelloInputs in = placeholderInputs(*builder, c.serverName, c.alpn);
    auto message = builder->build(in);
    ASSERT_TRUE(message) << message.error().message();
    const ParsedClientHello h = parse(*message);
    const std::string host = sniHostName(c.serverName);

    EXPECT_EQ(h.recordVersion, 0x0301);
    EXPECT_EQ(h.legacyVersion, 0x0303);
    EXPECT_EQ(h.random, Bytes(in.random.begin(), in.random.end()));
    EXPECT_EQ(h.sessionId, in.sessionId);
    EXPECT_EQ(h.compressionMethods, Bytes{0x00});

    // The connection's GREASE values, read where each slot puts them.
    std::vector<std::uint16_t> greaseExtensions;
    for (auto t : h.extensionTypes()) {
      if (isGreaseValue(t)) greaseExtensions.push_back(t);
    }
    std::map<std::string, std::string> tokens;
    // GREASE is drawn per connection, so the reference cannot spell out its values. Instead the
    // values are read back from their slots (the first cipher, group and version) and substituted
    // for the reference's {grease:...} tokens.
    if (greased) {
      ASSERT_EQ(greaseExtensions.size(), 2u);
      EXPECT_NE(greaseExtensions[0], greaseExtensions[1]);
      ASSERT_FALSE(h.supportedGroups.empty());
      ASSERT_FALSE(h.supportedVersions.empty());
      for (auto v : {h.cipherSuites[0], h.supportedGroups[0], h.supportedVersions[0]})
        EXPECT_TRUE(isGreaseValue(v));
      tokens["{grease:cipher}"] = fmt::format("{:04x}", h.cipherSuites[0]);
      tokens["{grease:group}"] = fmt::format("{:04x}", h.supportedGroups[0]);
      tokens["{grease:version}"] = fmt::format("{:04x}", h.supportedVersions[0]);
    } else {
      EXPECT_TRUE(greaseExtensions.empty());
    }
    // Shares in the reference bodies are written as {key:...} tokens. They expand to
    // placeholderKey for each group, which are the key bytes placeholderInputs sends.
    tokens["{key:x25519}"] = toHex(placeholderKey(kGroupX25519));
    tokens["{key:secp256r1}"] = toHex(placeholderKey(kGroupSecp256r1));
    tokens["{key:x25519mlkem768}"] = toHex(placeholderKey(kGroupX25519MLKEM768));
    // Every token is applied in map order. A token with no entry stays literal, so a {grease:...}
    // token in an ungreased profile makes the comparison fail.
    auto expand = [&](std::string t) {
      for (const auto& [k, v] : tokens) t = replaceAll(t, k, v);
      return t;
    };

    std::string ciphers;
    // The suites are concatenated as 4-digit lowercase hex with no separator; for example 0x0a0a
    // followed by 0x1301 gives "0a0a1301".
    for (auto v : h.cipherSuites) ciphers += fmt::format("{:04x}", v);
    EXPECT_EQ(ciphers, expand(ref["cipher_suites_hex"]));

    // Expected extensions: the reference table minus what this case leaves out.
    std::vector<std::pair<std::uint16_t, std::string>>
        expected;  // type, body hex ("*" built by rule)
    // The k-th "GREASE" row of the reference takes the k-th GREASE type in wire order.
    std::size_t greaseSeen = 0;
    for (const json& e : ref["extensions"]) {
      const std::string type = e["type"];
      if (type == "GREASE") {
        expected.emplace_back(greaseExtensions.at(greaseSeen++), e["body_hex"]);
        continue;
      }
      const std::uint16_t id = hexId(type);
      if (id == 0x0000) {
        if (host.empty()) continue;
        // The server_name body is a 2-byte list length (host + 3), name type 0, a 2-byte name
        // length, then the name. For "example.com" that is 000e 00 000b followed by the 11 bytes.
        // IP literals send no host, so the row is skipped for them.
        Bytes body{static_cast<std::uint8_t>((host.size() + 3) >> 8),
                   static_cast<std::uint8_t>(host.size() + 3), 0,
                   static_cast<std::uint8_t>(host.size() >> 8),
                   static_cast<std::uint8_t>(host.size())};
        body.insert(body.end(), host.begin(), host.end());
        expected.emplace_back(id, toHex(body));
      } else if (id == 0x0015) {
        // A body of paddingBody zero bytes, written as twice as many '0' digits; a value of -1
        // drops the row entirely.
        if (c.paddingBody >= 0) expected.emplace_back(id, std::string(2 * c.paddingBody, '0'));
      } else if (id == 0x0010 && c.alpn) {
        std::string key;
        for (const auto& p : *c.alpn) key += (key.empty() ? "" : ",") + p;
        expected.emplace_back(id, ref["alpn_override"]["alpn_body_hex"][key]);
      } else if (e["body_hex"].is_null()) {
        expected.emplace_back(id, "*");
      } else {
        expected.emplace_back(id, expand(e["body_hex"]));
      }
    }

    std::vector<std::uint16_t> want, got = h.extensionTypes();
    for (const auto& [t, b] : expected) want.push_back(t);
    // Sorting keeps duplicates, so after the sort a repeated or missing type still fails the
    // comparison.
    if (shuffled) {
      // GREASE first and last; everything else in some order.
      ASSERT_EQ(got.size(), want.size());
      EXPECT_EQ(got.front(), want.front());
      EXPECT_EQ(got.back(), want.back());
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
    }
    EXPECT_EQ(got, want);

    std::size_t echPayload = 0;
    for (const auto& e : h.extensions) {
      // Each wire extension is matched to the first row with its type. The two GREASE types differ
      // (checked above), so each one finds its own row.
      const auto it = std::find_if(expected.begin(), expected.end(),
                                   [&](const auto& x) { return x.first == e.type; });
      ASSERT_NE(it, expected.end());
      if (it->second != "*") {
        EXPECT_EQ(toHex(e.body), it->second) << fmt::format("extension {:#06x}", e.type);
        continue;
      }
      ASSERT_EQ(e.type, 0xfe0d);
      // The choices come from the reference's own 0xfe0d row.
      const json& data =
          std::find_if(ref["extensions"].begin(), ref["extensions"].end(), [](const json& x) {
            return x["type"] == "0xfe0d";
          }).value()["data"];
      ByteReader r(e.body);
      std::uint8_t outer = 0, configId = 0;
      std::uint16_t kdf = 0, aead = 0;
      ByteReader enc, payload;
      // The layout is: outer type (u8), kdf (u16), aead (u16), config id (u8), then enc and
      // payload, each with a 16-bit length prefix, and no bytes left over.
      ASSERT_TRUE(r.u8(outer) && r.u16(kdf) && r.u16(aead) && r.u8(configId) && r.prefixed16(enc) &&
                  r.prefixed16(payload) && r.empty());
      EXPECT_EQ(outer, 0);
      EXPECT_EQ(kdf, 0x0001);
      EXPECT_EQ(enc.remaining(), data["enc_len"].get<std::size_t>());
      bool aeadListed = false;
      // Only the first six characters of each choice are parsed, and stoul stops at the first
      // non-hex character.
      for (const std::string a : data["aead_id_choices"])
        aeadListed |= hexId(a.substr(0, 6)) == aead;
      EXPECT_TRUE(aeadListed) << aead;
      const auto lengths = data["payload_len_choices"].get<std::vector<std::size_t>>();
      echPayload = payload.remaining();
      EXPECT_NE(std::find(lengths.begin(), lengths.end(), echPayload), lengths.end()) << echPayload;
    }
    // The table's chrome lengths leave out the ECH payload, whose length is drawn from
    // payload_len_choices; the length read from the wire is added back here.
    const std::size_t extra = c.profile == "chrome" ? echPayload : 0;
    EXPECT_EQ(h.handshakeLength, c.handshakeLength + extra);

    // What the engine is told matches what went out.
    const HelloOffer& offer = builder->offer();
    // The offer holds only real values, so GREASE is stripped from the wire lists. Signature
    // schemes and ALPN are compared as they are.
    auto noGrease = [](std::vector<std::uint16_t> v) {
      std::erase_if(v, isGreaseValue);
      return v;
    };
    EXPECT_EQ(offer.cipherSuites, noGrease(h.cipherSuites));
    EXPECT_EQ(offer.supportedGroups, noGrease(h.supportedGroups));
    EXPECT_EQ(offer.signatureSchemes, h.signatureAlgorithms);
    EXPECT_EQ(offer.versions, noGrease(h.supportedVersions));
    EXPECT_EQ(offer.extensions, noGrease(h.extensionTypes()));
    EXPECT_EQ(offer.alpn, h.alpn);
    std::vector<std::uint16_t> shareGroups;
    for (const auto& [g, k] : h.keyShares) shareGroups.push_back(g);
    EXPECT_EQ(offer.keyShareGroups, noGrease(shareGroups));
    // The builder's own keyShareGroups must match as well; realInputs in the server test builds
    // one real share for each group in that list.
    EXPECT_EQ(offer.keyShareGroups, builder->keyShareGroups());
  }
}

INSTANTIATE_TEST_SUITE_P(Browsers, Layout, ::testing::ValuesIn(kLayoutCases), caseName);

// --- JA3 / JA4
// ------------------------------------------------------------------------------------

std::string sortedExtensionsJa3(const std::string& ja3) {
  // "version,ciphers,extensions,groups,formats" with the extension field sorted numerically.
  std::vector<std::string> fields;
  // Splits the string on commas into five fields. The extension field is dash-separated decimal
  // and is sorted as numbers, so "10-0-23" becomes "0-10-23" rather than the text order. An empty
  // extension field stays empty.
  std::size_t start = 0;
  for (std::size_t at; (at = ja3.find(',', start)) != std::string::npos; start = at + 1) {
    fields.push_back(ja3.substr(start, at - start));
  }
  fields.push_back(ja3.substr(start));
  std::vector<int> ext;
  std::stringstream ss(fields.at(2));
  for (std::string item; std::getline(ss, item, '-');) ext.push_back(std::stoi(item));
  std::sort(ext.begin(), ext.end());
  std::string sorted;
  for (auto v : ext) sorted += (sorted.empty() ? "" : "-") + std::to_string(v);
  return fields[0] + "," + fields[1] + "," + sorted + "," + fields[3] + "," + fields[4];
}

class Fingerprints : public ::testing::TestWithParam<std::string> {};

// Checks the default fingerprints, each reference variant and an extra forced list. Each is built
// once in canonical order against the exact listed values, then under 30 drawn layouts against the
// values that must not move.
TEST_P(Fingerprints, MatchReferenceIncludingVariants) {
  const json ref = loadReference(GetParam());
  const json& fp = ref["fingerprints"];
  const bool shuffled = ref["extension_order"]["shuffled"].get<bool>();

  struct Variant {
    std::string condition, serverName;
    std::optional<std::vector<std::string>> alpn;
    std::string ja3String, ja3, ja4, ja4Raw;
  };
  std::vector<Variant> variants{{"default", "example.com", std::nullopt, fp["ja3"]["string"],
                                 fp["ja3"]["md5"], fp["ja4"]["value"], fp["ja4"]["ja4_r"]}};
  for (const json& v : fp["variants"]) {
    // Variants carry no ja4_r, so the raw JA4 check below is skipped for them.
    Variant variant{
        v["condition"], "example.com", std::nullopt, v["ja3_string"], v["ja3_md5"], v["ja4"], ""};
    std::smatch m;
    // Each condition text maps to inputs: "IP literal" becomes an IP server name with no SNI,
    // "forced ALPN" becomes ["h2"], and "host name of N bytes" becomes hostOfLength(N). Any new
    // condition in the reference needs a branch here, or the test fails.
    if (variant.condition.find("IP literal") != std::string::npos) {
      variant.serverName = "203.0.113.9";
    } else if (variant.condition.find("forced ALPN") != std::string::npos) {
      variant.alpn = std::vector<std::string>{"h2"};
    } else if (std::regex_search(variant.condition, m, std::regex("host name of (\\d+) bytes"))) {
      variant.serverName = hostOfLength(std::stoul(m[1]));
    } else {
      FAIL() << "unknown variant: " << variant.condition;
    }
    variants.push_back(variant);
  }
  // The other forced list callers use leaves both fingerprints alone too.
  variants.push_back({"forced h2,http/1.1", "example.com",
                      std::vector<std::string>{"h2", "http/1.1"}, fp["ja3"]["string"],
                      fp["ja3"]["md5"], fp["ja4"]["value"], fp["ja4"]["ja4_r"]});

  for (const Variant& v : variants) {
    SCOPED_TRACE(v.condition);
    // Canonical order: JA3 exactly as listed.
    HelloPins canonical;
    canonical.canonicalOrder = true;
    SeededRandom random(7);
    auto builder = makeHelloBuilder(profileId(GetParam()), random, canonical);
    auto message = builder->build(placeholderInputs(*builder, v.serverName, v.alpn));
    ASSERT_TRUE(message);
    const ParsedClientHello h = parse(*message);
    EXPECT_EQ(vestral::testing::ja3String(h), v.ja3String);
    EXPECT_EQ(vestral::testing::ja3(h), v.ja3);
    EXPECT_EQ(vestral::testing::ja4(h), v.ja4);
    if (!v.ja4Raw.empty()) {
      EXPECT_EQ(vestral::testing::ja4Raw(h), v.ja4Raw);
    }

    // Drawn order: JA4 and the sorted-extension JA3 stay; for Chrome the plain JA3 moves.
    std::set<std::string> ja3s;
    // Thirty seeds. For a shuffled profile, more than 25 distinct plain JA3 values leaves room for
    // a few chance collisions; an unshuffled profile must give exactly the listed one every time.
    for (std::uint64_t seed = 100; seed < 130; ++seed) {
      SeededRandom r(seed);
      auto b = makeHelloBuilder(profileId(GetParam()), r);
      auto m = b->build(placeholderInputs(*b, v.serverName, v.alpn));
      ASSERT_TRUE(m);
      const ParsedClientHello drawn = parse(*m);
      EXPECT_EQ(vestral::testing::ja4(drawn), v.ja4);
      EXPECT_EQ(sortedExtensionsJa3(vestral::testing::ja3String(drawn)),
                sortedExtensionsJa3(v.ja3String));
      ja3s.insert(vestral::testing::ja3(drawn));
    }
    if (shuffled) {
      EXPECT_GT(ja3s.size(), 25u);
    } else {
      EXPECT_EQ(ja3s, std::set<std::string>{v.ja3});
    }
  }
  // Applies sortedExtensionsJa3 to the reference's own string and compares the result with the
  // reference's sorted form, so the helper and the data are checked against each other.
  if (fp["ja3"].contains("sorted_extensions_string")) {
    EXPECT_EQ(sortedExtensionsJa3(fp["ja3"]["string"]),
              fp["ja3"]["sorted_extensions_string"].get<std::string>());
  }
}

INSTANTIATE_TEST_SUITE_P(Browsers, Fingerprints, ::testing::ValuesIn(kBrowsers));

}  // namespace
}  // namespace vestral::tls::testing
