// The "random" profile: a fresh layout per dial that still looks like something a browser could
// send, and offers only what our TLS 1.3 client can carry through: key shares only for listed
// groups (the first for the most preferred one), groups and signature schemes the engine
// implements, GREASE where Chromium puts it, padding last, and an ALPN slot drawn into the
// permutation, so a forced list is never appended last by rule.
#include <algorithm>
#include <array>

#include "tls/hello/profile.hpp"

namespace vestral::tls::hello {
namespace {

using namespace body;

constexpr std::array<std::string_view, 2> kDefaultAlpn{"h2", "http/1.1"};

template <typename T>
void shuffle(RandomSource& random, std::vector<T>& v) {
  for (std::size_t i = v.size(); i > 1; --i) {
    std::swap(v[i - 1], v[uniformBelow(random, static_cast<std::uint32_t>(i))]);
  }
}

}  // namespace

std::unique_ptr<RandomLayout> drawRandomLayout(RandomSource& random) {
  auto layout = std::make_unique<RandomLayout>();
  RandomLayout& l = *layout;
  // Two families keep each hello coherent: Chromium-like (GREASE, ALPS, padding, brotli) and
  // NSS-like (no GREASE, record_size_limit, a P-256 share beside X25519).
  const bool chromium = coin(random, 0.7);

  // Cipher suites: the three TLS 1.3 suites in the family's order, then the ECDHE AEAD suites,
  // which are all the engine implements for TLS 1.2. A server that only speaks TLS 1.2 may pick
  // any suite we list, so the older CBC and RSA key exchange suites browsers still send stay out.
  if (chromium) {
    l.cipherSuites = {kGrease, 0x1301, 0x1302, 0x1303};
  } else {
    l.cipherSuites = {0x1301, 0x1303, 0x1302};
  }
  // AES-128-GCM for both key types is always there, so any server that speaks TLS 1.2 finds a
  // suite; the other four are drawn.
  std::vector<std::uint16_t> aead{0xc02b, 0xc02f};
  for (std::uint16_t suite : {0xc02c, 0xc030, 0xcca9, 0xcca8}) {
    if (coin(random, 0.6)) aead.push_back(suite);
  }
  shuffle(random, aead);
  l.cipherSuites.insert(l.cipherSuites.end(), aead.begin(), aead.end());

  // Groups in preference order; shares for the most preferred group first, and with the hybrid
  // always an X25519 share too, for servers without it.
  const bool hybrid = coin(random, 0.5);
  if (chromium) l.supportedGroups.push_back(kGrease);
  if (hybrid) l.supportedGroups.push_back(kGroupX25519MLKEM768);
  // P-384 always: every browser lists it, and under TLS 1.2 the list also bounds the curve of the
  // server's ECDSA certificate, so a server with a P-384 key would refuse a hello without it.
  l.supportedGroups.insert(l.supportedGroups.end(), {kGroupX25519, kGroupSecp256r1, kGroupSecp384r1});

  if (chromium) l.keyShareGroups.push_back(kGrease);
  if (hybrid) l.keyShareGroups.push_back(kGroupX25519MLKEM768);
  l.keyShareGroups.push_back(kGroupX25519);
  if (!chromium && !hybrid && coin(random, 0.6)) l.keyShareGroups.push_back(kGroupSecp256r1);

  // Signature schemes in the family's order, limited to what certificate checks can verify. The
  // ones common server keys need (ECDSA on P-256 and P-384, RSA-PSS for TLS 1.3, PKCS#1 for TLS
  // 1.2) are always there; the larger hashes are drawn.
  const std::vector<std::uint16_t> order =
      chromium ? std::vector<std::uint16_t>{0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601}
               : std::vector<std::uint16_t>{0x0403, 0x0503, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601};
  for (std::uint16_t scheme : order) {
    const bool needed = scheme == 0x0403 || scheme == 0x0503 || scheme == 0x0804 || scheme == 0x0401;
    if (needed || coin(random, 0.7)) l.signatureSchemes.push_back(scheme);
  }

  if (chromium) l.versions.push_back(kGrease);
  l.versions.insert(l.versions.end(), {0x0304, 0x0303});

  if (chromium ? coin(random, 0.8) : coin(random, 0.4)) {
    l.certCompression = chromium ? std::vector<std::uint16_t>{0x0002}
                                 : std::vector<std::uint16_t>{0x0001, 0x0002, 0x0003};
  }

  l.alpn.assign(kDefaultAlpn.begin(), kDefaultAlpn.end());
  const bool alpnDrawn = coin(random, 0.8);
  const bool alps = chromium && alpnDrawn && coin(random, 0.4);
  if (alps) l.alps = {"h2"};
  if (chromium) {
    l.echAeadIds = {0x0001};
    l.echPayloadLengths = {144, 176, 208, 240};
  } else {
    l.echAeadIds = {0x0001, 0x0003};
    l.echPayloadLengths = {239};
  }

  // Extensions: the mandatory core plus optional ones, one uniform permutation over all of them.
  using K = ExtKind;
  std::vector<ExtensionEntry> movable{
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
  auto maybe = [&](double p, ExtensionEntry e) {
    if (coin(random, p)) movable.push_back(e);
  };
  maybe(0.9, {K::kFixed, ext::kExtendedMasterSecret, kEmpty});
  maybe(0.9, {K::kFixed, ext::kRenegotiationInfo, kRenegotiationInfo});
  maybe(0.85, {K::kFixed, ext::kSessionTicket, kEmpty});
  maybe(0.85, {K::kFixed, ext::kStatusRequest, kStatusRequest});
  maybe(0.5, {K::kEchGrease, ext::kEncryptedClientHello});
  if (chromium) {
    maybe(0.7, {K::kFixed, ext::kSignedCertificateTimestamp, kEmpty});
  } else {
    maybe(0.6, {K::kFixed, ext::kRecordSizeLimit, kRecordSizeLimit});
  }
  if (!l.certCompression.empty()) {
    movable.push_back({K::kCompressCertificate, ext::kCompressCertificate});
  }
  if (alps) movable.push_back({K::kAlps, coin(random, 0.7) ? ext::kAlpsNew : ext::kAlpsOld});
  shuffle(random, movable);

  if (chromium) l.extensions.push_back({K::kGreaseFirst, 0});
  l.extensions.insert(l.extensions.end(), movable.begin(), movable.end());
  if (chromium) l.extensions.push_back({K::kGreaseSecond, 0});
  if (chromium && coin(random, 0.5)) {
    l.extensions.push_back({K::kPadding, ext::kPadding});
    l.table.padding = PaddingRule::kTo512;
  }

  l.table.cipherSuites = l.cipherSuites;
  l.table.supportedGroups = l.supportedGroups;
  l.table.keyShareGroups = l.keyShareGroups;
  l.table.signatureSchemes = l.signatureSchemes;
  l.table.versions = l.versions;
  l.table.certCompression = l.certCompression;
  l.table.alpn = l.alpn;
  l.table.alpnOnlyWhenForced = !alpnDrawn;
  l.table.alps = l.alps;
  l.table.echAeadIds = l.echAeadIds;
  l.table.echPayloadLengths = l.echPayloadLengths;
  l.table.extensions = l.extensions;
  return layout;
}

}  // namespace vestral::tls::hello
