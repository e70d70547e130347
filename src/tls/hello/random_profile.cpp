// The "random" profile: a fresh layout per dial that still looks like something a browser could
// send, and offers only what our TLS 1.3 client can carry through: key shares only for listed
// groups (the first for the most preferred one), groups and signature schemes the engine
// implements, GREASE where Chromium puts it, padding last, and ALPN drawn into the permutation
// rather than appended when the caller forces a list.
#include <algorithm>
#include <array>

#include "tls/hello/profile.hpp"

namespace vestral::tls::hello {
namespace {

constexpr std::array<std::uint8_t, 0> kEmpty{};
constexpr std::array<std::uint8_t, 1> kRenegotiationInfo{0x00};
constexpr std::array<std::uint8_t, 2> kPointFormats{0x01, 0x00};
constexpr std::array<std::uint8_t, 5> kStatusRequest{0x01, 0, 0, 0, 0};
constexpr std::array<std::uint8_t, 2> kPskModes{0x01, 0x01};
constexpr std::array<std::uint8_t, 2> kRecordSizeLimit{0x40, 0x01};

constexpr std::array<std::string_view, 2> kDefaultAlpn{"h2", "http/1.1"};

template <typename T>
void shuffle(Random& random, std::vector<T>& v) {
  for (std::size_t i = v.size(); i > 1; --i) {
    std::swap(v[i - 1], v[uniformBelow(random, static_cast<std::uint32_t>(i))]);
  }
}

template <typename T, std::size_t N>
std::vector<T> subset(Random& random, const std::array<T, N>& pool, double keep) {
  std::vector<T> out;
  for (const auto& v : pool) {
    if (coin(random, keep)) out.push_back(v);
  }
  return out;
}

}  // namespace

std::unique_ptr<RandomLayout> drawRandomLayout(Random& random) {
  auto layout = std::make_unique<RandomLayout>();
  RandomLayout& l = *layout;
  const bool grease = coin(random, 0.7);  // Chromium-like family, else NSS-like without GREASE

  // Cipher suites: the three TLS 1.3 suites in one of the browsers' orders, then ECDHE AEAD suites,
  // then some of the older suites browsers still list.
  if (grease) l.cipherSuites.push_back(kGrease);
  if (coin(random, 0.6)) {
    l.cipherSuites.insert(l.cipherSuites.end(), {0x1301, 0x1302, 0x1303});
  } else {
    l.cipherSuites.insert(l.cipherSuites.end(), {0x1301, 0x1303, 0x1302});
  }
  std::vector<std::uint16_t> aead{0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8};
  shuffle(random, aead);
  l.cipherSuites.insert(l.cipherSuites.end(), aead.begin(), aead.end());
  auto ecdheCbc = subset(random, std::array<std::uint16_t, 4>{0xc013, 0xc014, 0xc009, 0xc00a}, 0.6);
  shuffle(random, ecdheCbc);
  l.cipherSuites.insert(l.cipherSuites.end(), ecdheCbc.begin(), ecdheCbc.end());
  auto rsa = subset(random, std::array<std::uint16_t, 4>{0x009c, 0x009d, 0x002f, 0x0035}, 0.6);
  shuffle(random, rsa);
  l.cipherSuites.insert(l.cipherSuites.end(), rsa.begin(), rsa.end());

  // Groups in preference order; key shares for a prefix-compatible subset.
  const bool hybrid = coin(random, 0.5);
  if (grease) l.supportedGroups.push_back(kGrease);
  if (hybrid) l.supportedGroups.push_back(kGroupX25519MLKEM768);
  l.supportedGroups.insert(l.supportedGroups.end(), {kGroupX25519, kGroupSecp256r1});
  if (coin(random, 0.85)) l.supportedGroups.push_back(kGroupSecp384r1);

  if (grease) l.keyShareGroups.push_back(kGrease);
  if (hybrid) {
    // Browsers that offer the hybrid always add a classical share for servers without it.
    l.keyShareGroups.insert(l.keyShareGroups.end(), {kGroupX25519MLKEM768, kGroupX25519});
  } else {
    l.keyShareGroups.push_back(kGroupX25519);
    if (coin(random, 0.35)) l.keyShareGroups.push_back(kGroupSecp256r1);
  }

  // Signature schemes: a browser's order, optionally with Ed25519 after the ECDSA entries.
  if (coin(random, 0.6)) {
    l.signatureSchemes = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
  } else {
    l.signatureSchemes = {0x0403, 0x0503, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601};
  }
  if (coin(random, 0.25)) {
    const auto at = std::find(l.signatureSchemes.begin(), l.signatureSchemes.end(), 0x0503);
    l.signatureSchemes.insert(at + 1, 0x0807);
  }

  if (grease) l.versions.push_back(kGrease);
  l.versions.insert(l.versions.end(), {0x0304, 0x0303});

  const std::uint32_t compression = uniformBelow(random, 10);
  if (compression < 4) {
    l.certCompression = {0x0002};
  } else if (compression < 6) {
    l.certCompression = {0x0001};
  } else if (compression < 7) {
    l.certCompression = {0x0003};
  }

  l.alpn.assign(kDefaultAlpn.begin(), kDefaultAlpn.end());
  const bool alpnDrawn = coin(random, 0.8);
  const bool alps = alpnDrawn && coin(random, 0.3);
  if (alps) l.alps = {"h2"};
  l.echAeadIds = {0x0001};
  l.echPayloadLengths = {144, 176, 208, 240};

  // Extensions: the mandatory core plus optional ones, one uniform permutation over all of them.
  using K = ExtKind;
  std::vector<ExtensionSpec> movable{
      {K::kServerName, ext::kServerName},
      {K::kSupportedGroups, ext::kSupportedGroups},
      {K::kFixed, ext::kEcPointFormats, kPointFormats},
      {K::kSignatureAlgorithms, ext::kSignatureAlgorithms},
      {K::kKeyShare, ext::kKeyShare},
      {K::kFixed, ext::kPskKeyExchangeModes, kPskModes},
      {K::kSupportedVersions, ext::kSupportedVersions},
      {K::kAlpn, ext::kAlpn},
      {K::kCookie, ext::kCookie},
  };
  auto maybe = [&](double p, ExtensionSpec e) {
    if (coin(random, p)) movable.push_back(e);
  };
  maybe(0.9, {K::kFixed, ext::kExtendedMasterSecret, kEmpty});
  maybe(0.9, {K::kFixed, ext::kRenegotiationInfo, kRenegotiationInfo});
  maybe(0.85, {K::kFixed, ext::kSessionTicket, kEmpty});
  maybe(0.85, {K::kFixed, ext::kStatusRequest, kStatusRequest});
  maybe(0.6, {K::kFixed, ext::kSignedCertificateTimestamp, kEmpty});
  maybe(0.4, {K::kEchGrease, ext::kEncryptedClientHello});
  maybe(0.25, {K::kFixed, ext::kRecordSizeLimit, kRecordSizeLimit});
  if (!l.certCompression.empty()) movable.push_back({K::kCompressCertificate, ext::kCompressCertificate});
  if (alps) movable.push_back({K::kAlps, coin(random, 0.7) ? ext::kAlpsNew : ext::kAlpsOld});
  shuffle(random, movable);

  if (grease) l.extensions.push_back({K::kGreaseFirst, 0});
  l.extensions.insert(l.extensions.end(), movable.begin(), movable.end());
  if (grease) l.extensions.push_back({K::kGreaseSecond, 0});
  if (coin(random, 0.5)) {
    l.extensions.push_back({K::kPadding, ext::kPadding});
    l.spec.padding = PaddingRule::kTo512;
  }

  l.spec.cipherSuites = l.cipherSuites;
  l.spec.supportedGroups = l.supportedGroups;
  l.spec.keyShareGroups = l.keyShareGroups;
  l.spec.signatureSchemes = l.signatureSchemes;
  l.spec.versions = l.versions;
  l.spec.certCompression = l.certCompression;
  l.spec.alpn = l.alpn;
  l.spec.alpnOnlyWhenForced = !alpnDrawn;
  l.spec.alps = l.alps;
  l.spec.echAeadIds = l.echAeadIds;
  l.spec.echPayloadLengths = l.echPayloadLengths;
  l.spec.extensions = l.extensions;
  return layout;
}

}  // namespace vestral::tls::hello
