#include "tls/hello/client_hello.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <numeric>

#include <openssl/evp.h>

#include "tls/hello/profile.hpp"

namespace vestral::tls {

namespace {

bool isIpLiteral(std::string_view name) {
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  if (const auto zone = name.rfind('%'); zone != std::string_view::npos && zone > 0)
    name = name.substr(0, zone);
  if (name.empty() || name.size() > INET6_ADDRSTRLEN) return false;
  const std::string text(name);
  in6_addr v6{};
  in_addr v4{};
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

}  // namespace

std::string sniHostName(std::string_view serverName) {
  if (isIpLiteral(serverName)) return {};
  while (!serverName.empty() && serverName.back() == '.') serverName.remove_suffix(1);
  return std::string(serverName);
}

namespace hello {

std::uint32_t uniformBelow(RandomSource& random, std::uint32_t n) {
  if (n <= 1) return 0;
  // Largest multiple of n that fits; draws at or above it are redrawn.
  const std::uint64_t limit = (std::uint64_t{1} << 32) - ((std::uint64_t{1} << 32) % n);
  for (;;) {
    std::array<std::uint8_t, 4> b{};
    fillRandomOrAbort(random, b);
    const std::uint32_t x = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                            (std::uint32_t{b[2]} << 8) | b[3];
    if (x < limit) return static_cast<std::uint32_t>(x % n);
  }
}

bool coin(RandomSource& random, double p) {
  constexpr std::uint32_t kSteps = 1u << 20;
  return uniformBelow(random, kSteps) < static_cast<std::uint32_t>(p * kSteps);
}

namespace {

std::size_t keyShareLength(std::uint16_t group) {
  switch (group) {
    case kGroupX25519:
      return 32;
    case kGroupSecp256r1:
      return 65;
    case kGroupSecp384r1:
      return 97;
    case 0x0019:
      return 133;  // secp521r1
    case kGroupX25519MLKEM768:
      return 1216;
    default:
      return 0;  // any non-empty length
  }
}

std::uint16_t drawGrease(RandomSource& random) {
  std::array<std::uint8_t, 1> b{};
  fillRandomOrAbort(random, b);
  const auto v = static_cast<std::uint16_t>((b[0] & 0xf0) | 0x0a);
  return static_cast<std::uint16_t>(v << 8 | v);
}

std::array<std::uint8_t, 32> x25519PublicKey(RandomSource& random) {
  std::array<std::uint8_t, 32> priv{}, pub{};
  fillRandomOrAbort(random, priv);
  if (EVP_PKEY* key =
          EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size())) {
    std::size_t len = pub.size();
    if (EVP_PKEY_get_raw_public_key(key, pub.data(), &len) != 1 || len != pub.size())
      fillRandomOrAbort(random, pub);
    EVP_PKEY_free(key);
  } else {
    fillRandomOrAbort(random, pub);
  }
  OPENSSL_cleanse(priv.data(), priv.size());
  return pub;
}

class TableHelloBuilder final : public HelloBuilder {
 public:
  TableHelloBuilder(const ProfileTable& table, std::unique_ptr<RandomLayout> owned, RandomSource& random,
                    const HelloPins& pins)
      : owned_(std::move(owned)), table_(owned_ ? owned_->table : table) {
    drawChoices(random, pins);
  }

  std::vector<std::uint16_t> keyShareGroups() const override {
    std::vector<std::uint16_t> groups;
    for (auto g : table_.keyShareGroups) {
      if (g != kGrease) groups.push_back(g);
    }
    return groups;
  }

  Result<Bytes> build(const HelloInputs& in) override;
  const HelloOffer& offer() const override { return offer_; }
  bool reusesX25519Key() const override { return table_.x25519KeyInHybrid; }

 private:
  void drawChoices(RandomSource& random, const HelloPins& pins);
  std::uint16_t substitute(std::uint16_t v, std::uint16_t grease) const {
    return v == kGrease ? grease : v;
  }
  Status checkKeyShares(const HelloInputs& in, bool& retry) const;
  void writeExtension(ByteWriter& w, const ExtensionEntry& e, const HelloInputs& in, bool retry);

  std::unique_ptr<RandomLayout> owned_;
  const ProfileTable& table_;
  GreaseValues grease_;
  std::vector<std::size_t> order_;
  std::optional<EchGreaseChoice> ech_;
  // Per build
  std::string host_;
  std::vector<std::string> alpn_;
  HelloOffer offer_;
};

void TableHelloBuilder::drawChoices(RandomSource& random, const HelloPins& pins) {
  if (pins.grease) {
    grease_ = *pins.grease;
  } else {
    grease_.cipher = drawGrease(random);
    grease_.group = drawGrease(random);
    grease_.ext1 = drawGrease(random);
    grease_.ext2 = drawGrease(random);
    grease_.version = drawGrease(random);
    // Drawn last and only where used, so the other profiles' draws stay as they were.
    if (std::find(table_.signatureSchemes.begin(), table_.signatureSchemes.end(), kGrease) !=
        table_.signatureSchemes.end())
      grease_.sigalg = drawGrease(random);
  }
  if (grease_.ext2 == grease_.ext1) grease_.ext2 ^= 0x1010;

  // Movable entries are permuted uniformly among the movable slots; the rest keep their place.
  order_.resize(table_.extensions.size());
  std::iota(order_.begin(), order_.end(), std::size_t{0});
  if (!pins.canonicalOrder) {
    std::vector<std::size_t> slots;
    for (std::size_t i = 0; i < order_.size(); ++i) {
      if (table_.extensions[i].movable) slots.push_back(i);
    }
    for (std::size_t i = slots.size(); i > 1; --i) {
      const std::size_t j = uniformBelow(random, static_cast<std::uint32_t>(i));
      std::swap(order_[slots[i - 1]], order_[slots[j]]);
    }
  }

  const bool hasEch =
      std::any_of(table_.extensions.begin(), table_.extensions.end(),
                  [](const ExtensionEntry& e) { return e.kind == ExtKind::kEchGrease; });
  if (pins.ech) {
    ech_ = *pins.ech;
  } else if (hasEch && !table_.echAeadIds.empty() && !table_.echPayloadLengths.empty()) {
    EchGreaseChoice c;
    c.aeadId =
        table_
            .echAeadIds[uniformBelow(random, static_cast<std::uint32_t>(table_.echAeadIds.size()))];
    std::array<std::uint8_t, 1> id{};
    fillRandomOrAbort(random, id);
    c.configId = id[0];
    c.enc = x25519PublicKey(random);
    c.payload.resize(table_.echPayloadLengths[uniformBelow(
        random, static_cast<std::uint32_t>(table_.echPayloadLengths.size()))]);
    fillRandomOrAbort(random, c.payload);
    ech_ = std::move(c);
  }
}

Status TableHelloBuilder::checkKeyShares(const HelloInputs& in, bool& retry) const {
  std::vector<std::uint16_t> given;
  for (const auto& ks : in.keyShares) {
    const std::size_t want = keyShareLength(ks.group);
    if (ks.keyExchange.empty() || (want != 0 && ks.keyExchange.size() != want)) {
      return unexpected(
          errorf("key share for group {:#06x} has {} bytes", ks.group, ks.keyExchange.size()));
    }
    given.push_back(ks.group);
  }
  if (given == keyShareGroups()) {
    retry = false;
    return {};
  }
  // After HelloRetryRequest: one share, for a group the hello lists.
  if (given.size() == 1 && given[0] != kGrease &&
      std::find(table_.supportedGroups.begin(), table_.supportedGroups.end(), given[0]) !=
          table_.supportedGroups.end()) {
    retry = true;
    return {};
  }
  return unexpected(errorf("key shares do not match the groups the hello offers"));
}

void TableHelloBuilder::writeExtension(ByteWriter& w, const ExtensionEntry& e,
                                       const HelloInputs& in, bool retry) {
  auto list16 = [&](std::span<const std::uint16_t> values, std::uint16_t grease) {
    w.prefixed16([&](ByteWriter& b) {
      for (auto v : values) b.u16(substitute(v, grease));
    });
  };
  auto protocols = [&](const auto& names) {
    w.prefixed16([&](ByteWriter& b) {
      for (const auto& p : names) b.prefixed8([&](ByteWriter& n) { n.text(p); });
    });
  };
  auto header = [&](std::uint16_t type, auto&& body) {
    w.u16(type);
    w.prefixed16(body);
    if (!isGrease(type)) offer_.extensions.push_back(type);
  };

  switch (e.kind) {
    case ExtKind::kGreaseFirst:
      header(grease_.ext1, [](ByteWriter&) {});
      return;
    case ExtKind::kGreaseSecond:
      header(grease_.ext2, [](ByteWriter& b) { b.u8(0); });
      return;
    case ExtKind::kServerName:
      if (host_.empty()) return;
      header(e.type, [&](ByteWriter& b) {
        b.prefixed16([&](ByteWriter& list) {
          list.u8(0);  // host_name
          list.prefixed16([&](ByteWriter& n) { n.text(host_); });
        });
      });
      return;
    case ExtKind::kFixed:
      header(e.type, [&](ByteWriter& b) { b.bytes(e.body); });
      return;
    case ExtKind::kSupportedGroups:
      header(e.type, [&](ByteWriter&) { list16(table_.supportedGroups, grease_.group); });
      return;
    case ExtKind::kSignatureAlgorithms:
      header(e.type, [&](ByteWriter&) { list16(table_.signatureSchemes, grease_.sigalg); });
      return;
    case ExtKind::kDelegatedCredentials:
      header(e.type, [&](ByteWriter&) { list16(table_.delegatedCredentialSchemes, 0); });
      return;
    case ExtKind::kAlpn:
      if (alpn_.empty()) return;
      header(e.type, [&](ByteWriter&) { protocols(alpn_); });
      offer_.alpn = alpn_;
      return;
    case ExtKind::kAlps:
      header(e.type, [&](ByteWriter&) { protocols(table_.alps); });
      offer_.alpsCodepoint = e.type;
      offer_.alpsProtocols.assign(table_.alps.begin(), table_.alps.end());
      offer_.alpsSettings.assign(table_.alpsSettings.begin(), table_.alpsSettings.end());
      return;
    case ExtKind::kKeyShare:
      header(e.type, [&](ByteWriter& b) {
        b.prefixed16([&](ByteWriter& list) {
          // The browsers send their GREASE share only in the first hello.
          if (!retry) {
            for (auto g : table_.keyShareGroups) {
              if (g != kGrease) continue;
              list.u16(grease_.group);
              list.prefixed16([](ByteWriter& k) { k.u8(0); });
            }
          }
          for (const auto& ks : in.keyShares) {
            list.u16(ks.group);
            list.prefixed16([&](ByteWriter& k) { k.bytes(ks.keyExchange); });
            offer_.keyShareGroups.push_back(ks.group);
          }
        });
      });
      return;
    case ExtKind::kSupportedVersions:
      header(e.type, [&](ByteWriter& b) {
        b.prefixed8([&](ByteWriter& list) {
          for (auto v : table_.versions) list.u16(substitute(v, grease_.version));
        });
      });
      return;
    case ExtKind::kCompressCertificate:
      header(e.type, [&](ByteWriter& b) {
        b.prefixed8([&](ByteWriter& list) {
          for (auto v : table_.certCompression) list.u16(v);
        });
      });
      return;
    case ExtKind::kEchGrease:
      if (!ech_) return;
      header(e.type, [&](ByteWriter& b) {
        b.u8(0);        // outer ClientHello
        b.u16(0x0001);  // HKDF-SHA256
        b.u16(ech_->aeadId);
        b.u8(ech_->configId);
        b.prefixed16([&](ByteWriter& enc) { enc.bytes(ech_->enc); });
        b.prefixed16([&](ByteWriter& payload) { payload.bytes(ech_->payload); });
      });
      return;
    case ExtKind::kCookie:
      if (in.cookie.empty()) return;
      header(e.type,
             [&](ByteWriter& b) { b.prefixed16([&](ByteWriter& c) { c.bytes(in.cookie); }); });
      return;
    case ExtKind::kPadding:
      return;  // written after everything else
  }
}

Result<Bytes> TableHelloBuilder::build(const HelloInputs& in) {
  if (in.sessionId.size() > 32)
    return unexpected(errorf("session id of {} bytes", in.sessionId.size()));
  bool retry = false;
  if (auto ok = checkKeyShares(in, retry); !ok) return unexpected(ok.error());

  const bool forced = in.alpn && !in.alpn->empty();
  if (forced) {
    for (const auto& p : *in.alpn) {
      if (p.empty() || p.size() > 255)
        return unexpected(errorf("invalid ALPN protocol of {} bytes", p.size()));
    }
    alpn_ = *in.alpn;
  } else if (table_.alpnOnlyWhenForced) {
    alpn_.clear();
  } else {
    alpn_.assign(table_.alpn.begin(), table_.alpn.end());
  }
  host_ = sniHostName(in.serverName);

  offer_ = HelloOffer{};
  for (auto v : table_.cipherSuites) {
    if (v != kGrease) offer_.cipherSuites.push_back(v);
  }
  for (auto v : table_.supportedGroups) {
    if (v != kGrease) offer_.supportedGroups.push_back(v);
  }
  for (auto v : table_.signatureSchemes) {
    if (v != kGrease) offer_.signatureSchemes.push_back(v);
  }
  offer_.certCompression.assign(table_.certCompression.begin(), table_.certCompression.end());
  for (auto v : table_.versions) {
    if (v != kGrease) offer_.versions.push_back(v);
  }

  const bool hasAlpnSlot =
      std::any_of(table_.extensions.begin(), table_.extensions.end(),
                  [](const ExtensionEntry& e) { return e.kind == ExtKind::kAlpn; });
  const bool hasCookieSlot =
      std::any_of(table_.extensions.begin(), table_.extensions.end(),
                  [](const ExtensionEntry& e) { return e.kind == ExtKind::kCookie; });
  const bool padded =
      table_.padding == PaddingRule::kTo512 &&
      std::any_of(table_.extensions.begin(), table_.extensions.end(),
                  [](const ExtensionEntry& e) { return e.kind == ExtKind::kPadding; });

  Bytes msg;
  msg.reserve(2048);
  ByteWriter w(msg);
  w.u8(1);  // client_hello
  w.prefixed24([&](ByteWriter& body) {
    body.u16(0x0303);
    body.bytes(in.random);
    body.prefixed8([&](ByteWriter& b) { b.bytes(in.sessionId); });
    body.prefixed16([&](ByteWriter& b) {
      for (auto v : table_.cipherSuites) b.u16(substitute(v, grease_.cipher));
    });
    body.u8(1);  // compression methods: null only
    body.u8(0);
    body.prefixed16([&](ByteWriter& b) {
      for (auto i : order_) writeExtension(b, table_.extensions[i], in, retry);
      if (!hasAlpnSlot && !alpn_.empty())
        writeExtension(b, {ExtKind::kAlpn, ext::kAlpn}, in, retry);
      if (!hasCookieSlot && !in.cookie.empty())
        writeExtension(b, {ExtKind::kCookie, ext::kCookie}, in, retry);
      if (padded) {
        // The length the browsers measure: the whole message so far, header included.
        const std::size_t len = b.size();
        if (len > 0xff && len < 0x200) {
          const std::size_t pad = 0x200 - len >= 5 ? 0x200 - len - 4 : 1;
          b.u16(ext::kPadding);
          b.prefixed16([&](ByteWriter& p) { p.zeros(pad); });
          offer_.extensions.push_back(ext::kPadding);
        }
      }
    });
  });
  if (!w.ok()) return unexpected(errorf("client hello too long"));
  return msg;
}

}  // namespace

std::unique_ptr<HelloBuilder> makeTableBuilder(const ProfileTable& table, RandomSource& random,
                                               const HelloPins& pins) {
  return std::make_unique<TableHelloBuilder>(table, nullptr, random, pins);
}

}  // namespace hello

std::unique_ptr<HelloBuilder> makeHelloBuilder(ProfileId profile, RandomSource& random,
                                               const HelloPins& pins) {
  if (profile == ProfileId::kRandom) {
    auto layout = hello::drawRandomLayout(random);
    const hello::ProfileTable& table = layout->table;
    return std::make_unique<hello::TableHelloBuilder>(table, std::move(layout), random, pins);
  }
  return hello::makeTableBuilder(hello::browserProfile(profile), random, pins);
}

std::unique_ptr<HelloBuilder> makeHelloBuilder(ProfileId profile, RandomSource& random) {
  return makeHelloBuilder(profile, random, HelloPins{});
}

}  // namespace vestral::tls
