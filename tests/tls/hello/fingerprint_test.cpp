// The test-side ClientHello parser and JA3/JA4 on hand-made hellos: the corner cases of the JA4
// definition the browser profiles never reach, and the parser refusing malformed input.
#include <functional>

#include <gtest/gtest.h>

#include "support/tls_fingerprint.hpp"

namespace vestral::testing {
namespace {

using Extension = std::pair<std::uint16_t, Bytes>;

Bytes helloMessage(const std::vector<std::uint16_t>& ciphers,
                   const std::optional<std::vector<Extension>>& extensions,
                   std::size_t sessionIdLength = 32) {
  Bytes out;
  ByteWriter w(out);
  w.u8(1);
  w.prefixed24([&](ByteWriter& b) {
    b.u16(0x0303);
    b.zeros(32);
    b.prefixed8([&](ByteWriter& s) { s.zeros(sessionIdLength); });
    b.prefixed16([&](ByteWriter& c) {
      for (auto v : ciphers) c.u16(v);
    });
    b.u8(1);
    b.u8(0);
    if (!extensions) return;
    b.prefixed16([&](ByteWriter& list) {
      for (const auto& [type, body] : *extensions) {
        list.u16(type);
        list.prefixed16([&](ByteWriter& e) { e.bytes(body); });
      }
    });
  });
  return out;
}

Bytes alpnBody(const std::vector<std::string>& protocols) {
  Bytes out;
  ByteWriter w(out);
  w.prefixed16([&](ByteWriter& list) {
    for (const auto& p : protocols) list.prefixed8([&](ByteWriter& n) { n.text(p); });
  });
  return out;
}

const Bytes kSni = fromHex("0006000003612e62");  // "a.b"

TEST(Ja4, CornerCasesOfTheDefinition) {
  struct Case {
    const char* what;
    Bytes message;
    std::string ja4, ja3String;
  };
  const std::vector<Extension> full{
      {0x1a1a, {}},
      {0x0000, kSni},
      {0x0010, alpnBody({"h"})},
      {0x000a, fromHex("00040a0a001d")},
      {0x002b, fromHex("062a2a03030304")},
      {0x000d, fromHex("00020403")},
  };
  auto withAlpn = [&](std::vector<std::string> protocols) {
    auto e = full;
    e[2].second = alpnBody(protocols);
    return e;
  };
  const std::vector<Case> cases{
      {"no extensions at all: legacy version, no SNI, no ALPN, empty hashes",
       helloMessage({0x1301}, std::nullopt), "t12i010000_0f2cb44170f4_000000000000", "771,4865,,,"},
      {"GREASE left out everywhere; one-character ALPN",
       helloMessage({0x0a0a, 0x1301, 0xc02b}, full), "t13d0205hh_777cda164f4b_9a0586ea5dd0",
       "771,4865-49195,0-16-10-43-13,29,"},
      {"non-alphanumeric ALPN ends: hex digits instead",
       helloMessage({0x1301, 0xc02b}, withAlpn({"\xab\x01\xcd"})),
       "t13d0205ad_777cda164f4b_9a0586ea5dd0", "771,4865-49195,0-16-10-43-13,29,"},
      {"only the first ALPN protocol counts", helloMessage({0x1301, 0xc02b}, withAlpn({"h2", "x"})),
       "t13d0205h2_777cda164f4b_9a0586ea5dd0", "771,4865-49195,0-16-10-43-13,29,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto h = parseClientHelloMessage(c.message);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(ja4(*h), c.ja4);
    EXPECT_EQ(ja3String(*h), c.ja3String);
  }
  EXPECT_EQ(ja3(*parseClientHelloMessage(helloMessage({0x1301}, std::nullopt))),
            "ea1e247991e541e39bf918cb7cfa5139");
}

TEST(Ja4, CountsStopAtNinetyNine) {
  std::vector<std::uint16_t> ciphers;
  for (std::uint16_t i = 1; i <= 120; ++i)
    ciphers.push_back(static_cast<std::uint16_t>(0x1000 + i));
  std::vector<Extension> extensions;
  for (std::uint16_t i = 1; i <= 105; ++i)
    extensions.push_back({static_cast<std::uint16_t>(0x3000 + i), {}});
  auto h = parseClientHelloMessage(helloMessage(ciphers, extensions));
  ASSERT_TRUE(h);
  EXPECT_EQ(ja4(*h).substr(0, 10), "t12i999900");
}

TEST(ParseClientHello, RefusesMalformedInput) {
  const Bytes good = helloMessage({0x1301}, std::vector<Extension>{{0x0000, kSni}});
  ASSERT_TRUE(parseClientHelloMessage(good));
  struct Case {
    const char* what;
    std::function<Bytes()> make;
  };
  const std::vector<Case> cases{
      {"trailing byte",
       [&] {
         Bytes b = good;
         b.push_back(0);
         return b;
       }},
      {"truncated", [&] { return Bytes(good.begin(), good.end() - 1); }},
      {"not a client hello",
       [&] {
         Bytes b = good;
         b[0] = 2;
         return b;
       }},
      {"duplicate extension",
       [] {
         return helloMessage({0x1301}, std::vector<Extension>{{0x0017, {}}, {0x0017, {}}});
       }},
      {"session id over 32 bytes", [] { return helloMessage({0x1301}, std::nullopt, 33); }},
      {"no cipher suites", [] { return helloMessage({}, std::nullopt); }},
      {"odd cipher list",
       [] {
         Bytes b = helloMessage({0x1301}, std::nullopt);
         b.insert(b.begin() + 4 + 2 + 32 + 1 + 32 + 2 + 2, 0x00);  // one byte too many
         b[4 + 2 + 32 + 1 + 32 + 1] = 3;
         b[3] += 1;
         return b;
       }},
      {"server_name with trailing bytes",
       [] {
         return helloMessage({0x1301},
                             std::vector<Extension>{{0x0000, fromHex("0006000003612e6200")}});
       }},
      {"empty ALPN protocol",
       [] {
         return helloMessage({0x1301}, std::vector<Extension>{{0x0010, fromHex("000100")}});
       }},
      {"key share without key",
       [] {
         return helloMessage({0x1301}, std::vector<Extension>{{0x0033, fromHex("0004001d0000")}});
       }},
  };
  for (const auto& c : cases) EXPECT_FALSE(parseClientHelloMessage(c.make())) << c.what;

  Bytes record{0x16, 0x03, 0x01, 0x00, static_cast<std::uint8_t>(good.size() + 1)};
  record.insert(record.end(), good.begin(), good.end());
  EXPECT_FALSE(parseClientHelloRecord(record)) << "record length beyond the data";
  record[4] = static_cast<std::uint8_t>(good.size());
  EXPECT_TRUE(parseClientHelloRecord(record));
}

}  // namespace
}  // namespace vestral::testing
