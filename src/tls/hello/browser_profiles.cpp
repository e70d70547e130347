// The browsers' hellos as tables: lists in wire order, extensions in canonical order.
#include <array>

#include "tls/hello/profile.hpp"

namespace vestral::tls::hello {
namespace {

using K = ExtKind;

// Spans built from pointer and size: the same view as the implicit conversion from std::array,
// which the naming check takes tens of seconds to walk in each table's designated initializer.
template <class T, std::size_t N>
constexpr std::span<const T> view(const std::array<T, N>& a) {
  return std::span<const T>(a.data(), a.size());
}


using namespace body;

constexpr ExtensionEntry fixed(std::uint16_t type, std::span<const std::uint8_t> body,
                               bool movable = false) {
  return {K::kFixed, type, body, movable};
}
constexpr ExtensionEntry of(ExtKind kind, std::uint16_t type, bool movable = false) {
  return {kind, type, {}, movable};
}

// --- Chrome 133 -------------------------------------------------------------------------------

constexpr std::array<std::uint16_t, 16> kChromeCiphers{
    kGrease, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
    0xcca9,  0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
constexpr std::array<std::uint16_t, 5> kChromeGroups{kGrease, 0x11ec, 0x001d, 0x0017, 0x0018};
constexpr std::array<std::uint16_t, 3> kChromeShares{kGrease, 0x11ec, 0x001d};
constexpr std::array<std::uint16_t, 8> kChromiumSigAlgs{0x0403, 0x0804, 0x0401, 0x0503,
                                                        0x0805, 0x0501, 0x0806, 0x0601};
constexpr std::array<std::uint16_t, 3> kChromeVersions{kGrease, 0x0304, 0x0303};
constexpr std::array<std::uint16_t, 1> kBrotli{0x0002};
constexpr std::array<std::string_view, 2> kH2Http11{"h2", "http/1.1"};
constexpr std::array<std::string_view, 1> kH2{"h2"};
// Chrome picks the GREASE ECH cipher by AES hardware support, which every machine we run on has.
constexpr std::array<std::uint16_t, 1> kChromeEchAeads{0x0001};
constexpr std::array<std::uint16_t, 4> kChromeEchPayloads{144, 176, 208, 240};

// The cookie has its own slot in the permutation, as in the browser's extension table, so a
// retried hello puts it where this connection's order says.
constexpr std::array<ExtensionEntry, 19> kChromeExtensions{
    of(K::kGreaseFirst, 0),
    of(K::kServerName, ext::kServerName, true),
    fixed(ext::kExtendedMasterSecret, kEmpty, true),
    fixed(ext::kRenegotiationInfo, kRenegotiationInfo, true),
    of(K::kSupportedGroups, ext::kSupportedGroups, true),
    fixed(ext::kEcPointFormats, kPointFormats, true),
    fixed(ext::kSessionTicket, kEmpty, true),
    of(K::kAlpn, ext::kAlpn, true),
    fixed(ext::kStatusRequest, kStatusRequest, true),
    of(K::kSignatureAlgorithms, ext::kSignatureAlgorithms, true),
    fixed(ext::kSignedCertificateTimestamp, kEmpty, true),
    of(K::kKeyShare, ext::kKeyShare, true),
    fixed(ext::kPskKeyExchangeModes, kPskModes, true),
    of(K::kSupportedVersions, ext::kSupportedVersions, true),
    of(K::kCookie, ext::kCookie, true),
    of(K::kCompressCertificate, ext::kCompressCertificate, true),
    of(K::kAlps, ext::kAlpsNew, true),
    of(K::kEchGrease, ext::kEncryptedClientHello, true),
    of(K::kGreaseSecond, 0),
};

constexpr ProfileTable kChrome{
    .cipherSuites = view(kChromeCiphers),
    .supportedGroups = view(kChromeGroups),
    .keyShareGroups = view(kChromeShares),
    .signatureSchemes = view(kChromiumSigAlgs),
    .versions = view(kChromeVersions),
    .certCompression = view(kBrotli),
    .alpn = view(kH2Http11),
    .alps = view(kH2),
    .echAeadIds = view(kChromeEchAeads),
    .echPayloadLengths = view(kChromeEchPayloads),
    .extensions = view(kChromeExtensions),
};

// --- Firefox 120 ------------------------------------------------------------------------------

constexpr std::array<std::uint16_t, 17> kFirefoxCiphers{
    0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030,
    0xc00a, 0xc009, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
constexpr std::array<std::uint16_t, 6> kFirefoxGroups{0x001d, 0x0017, 0x0018,
                                                      0x0019, 0x0100, 0x0101};
constexpr std::array<std::uint16_t, 2> kFirefoxShares{0x001d, 0x0017};
constexpr std::array<std::uint16_t, 11> kFirefoxSigAlgs{
    0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201};
constexpr std::array<std::uint16_t, 4> kFirefoxDelegatedCredentials{0x0403, 0x0503, 0x0603, 0x0203};
constexpr std::array<std::uint16_t, 2> kTls13And12{0x0304, 0x0303};
constexpr std::array<std::uint16_t, 2> kFirefoxEchAeads{0x0001, 0x0003};
constexpr std::array<std::uint16_t, 1> kFirefoxEchPayloads{239};

// Fixed order; the cookie goes between signature_algorithms and psk_key_exchange_modes as in the
// browser's own extension order.
constexpr std::array<ExtensionEntry, 16> kFirefoxExtensions{
    of(K::kServerName, ext::kServerName),
    fixed(ext::kExtendedMasterSecret, kEmpty),
    fixed(ext::kRenegotiationInfo, kRenegotiationInfo),
    of(K::kSupportedGroups, ext::kSupportedGroups),
    fixed(ext::kEcPointFormats, kPointFormats),
    fixed(ext::kSessionTicket, kEmpty),
    of(K::kAlpn, ext::kAlpn),
    fixed(ext::kStatusRequest, kStatusRequest),
    of(K::kDelegatedCredentials, ext::kDelegatedCredentials),
    of(K::kKeyShare, ext::kKeyShare),
    of(K::kSupportedVersions, ext::kSupportedVersions),
    of(K::kSignatureAlgorithms, ext::kSignatureAlgorithms),
    of(K::kCookie, ext::kCookie),
    fixed(ext::kPskKeyExchangeModes, kPskModes),
    fixed(ext::kRecordSizeLimit, kRecordSizeLimit),
    of(K::kEchGrease, ext::kEncryptedClientHello),
};

constexpr ProfileTable kFirefox{
    .cipherSuites = view(kFirefoxCiphers),
    .supportedGroups = view(kFirefoxGroups),
    .keyShareGroups = view(kFirefoxShares),
    .signatureSchemes = view(kFirefoxSigAlgs),
    .delegatedCredentialSchemes = view(kFirefoxDelegatedCredentials),
    .versions = view(kTls13And12),
    .alpn = view(kH2Http11),
    .echAeadIds = view(kFirefoxEchAeads),
    .echPayloadLengths = view(kFirefoxEchPayloads),
    .extensions = view(kFirefoxExtensions),
};

// --- Safari 16.0 ------------------------------------------------------------------------------

constexpr std::array<std::uint16_t, 21> kSafariCiphers{
    kGrease, 0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc00a,
    0xc009,  0xc014, 0xc013, 0x009d, 0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
constexpr std::array<std::uint16_t, 5> kSafariGroups{kGrease, 0x001d, 0x0017, 0x0018, 0x0019};
constexpr std::array<std::uint16_t, 2> kGreaseAndX25519Shares{kGrease, 0x001d};
// rsa_pss_rsae_sha384 twice is the browser's own list.
constexpr std::array<std::uint16_t, 11> kSafariSigAlgs{
    0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
constexpr std::array<std::uint16_t, 5> kTls13To10WithGrease{kGrease, 0x0304, 0x0303, 0x0302,
                                                            0x0301};
constexpr std::array<std::uint16_t, 1> kZlib{0x0001};

// Cookie right after supported_versions, as in the browser's extension table.
constexpr std::array<ExtensionEntry, 17> kSafariExtensions{
    of(K::kGreaseFirst, 0),
    of(K::kServerName, ext::kServerName),
    fixed(ext::kExtendedMasterSecret, kEmpty),
    fixed(ext::kRenegotiationInfo, kRenegotiationInfo),
    of(K::kSupportedGroups, ext::kSupportedGroups),
    fixed(ext::kEcPointFormats, kPointFormats),
    of(K::kAlpn, ext::kAlpn),
    fixed(ext::kStatusRequest, kStatusRequest),
    of(K::kSignatureAlgorithms, ext::kSignatureAlgorithms),
    fixed(ext::kSignedCertificateTimestamp, kEmpty),
    of(K::kKeyShare, ext::kKeyShare),
    fixed(ext::kPskKeyExchangeModes, kPskModes),
    of(K::kSupportedVersions, ext::kSupportedVersions),
    of(K::kCookie, ext::kCookie),
    of(K::kCompressCertificate, ext::kCompressCertificate),
    of(K::kGreaseSecond, 0),
    of(K::kPadding, ext::kPadding),
};

constexpr ProfileTable kSafari{
    .cipherSuites = view(kSafariCiphers),
    .supportedGroups = view(kSafariGroups),
    .keyShareGroups = view(kGreaseAndX25519Shares),
    .signatureSchemes = view(kSafariSigAlgs),
    .versions = view(kTls13To10WithGrease),
    .certCompression = view(kZlib),
    .alpn = view(kH2Http11),
    .extensions = view(kSafariExtensions),
    .padding = PaddingRule::kTo512,
};

// --- Edge 85 ----------------------------------------------------------------------------------

constexpr std::array<std::uint16_t, 4> kEdgeGroups{kGrease, 0x001d, 0x0017, 0x0018};

constexpr std::array<ExtensionEntry, 18> kEdgeExtensions{
    of(K::kGreaseFirst, 0),
    of(K::kServerName, ext::kServerName),
    fixed(ext::kExtendedMasterSecret, kEmpty),
    fixed(ext::kRenegotiationInfo, kRenegotiationInfo),
    of(K::kSupportedGroups, ext::kSupportedGroups),
    fixed(ext::kEcPointFormats, kPointFormats),
    fixed(ext::kSessionTicket, kEmpty),
    of(K::kAlpn, ext::kAlpn),
    fixed(ext::kStatusRequest, kStatusRequest),
    of(K::kSignatureAlgorithms, ext::kSignatureAlgorithms),
    fixed(ext::kSignedCertificateTimestamp, kEmpty),
    of(K::kKeyShare, ext::kKeyShare),
    fixed(ext::kPskKeyExchangeModes, kPskModes),
    of(K::kSupportedVersions, ext::kSupportedVersions),
    of(K::kCookie, ext::kCookie),
    of(K::kCompressCertificate, ext::kCompressCertificate),
    of(K::kGreaseSecond, 0),
    of(K::kPadding, ext::kPadding),
};

constexpr ProfileTable kEdge{
    .cipherSuites = view(kChromeCiphers),  // the same fifteen suites and GREASE slot
    .supportedGroups = view(kEdgeGroups),
    .keyShareGroups = view(kGreaseAndX25519Shares),
    .signatureSchemes = view(kChromiumSigAlgs),
    .versions = view(kTls13To10WithGrease),
    .certCompression = view(kBrotli),
    .alpn = view(kH2Http11),
    .extensions = view(kEdgeExtensions),
    .padding = PaddingRule::kTo512,
};


// --- Chromium 156 -----------------------------------------------------------------------------

// GREASE first, then ML-DSA-44/65/87, then the older Chromium list.
constexpr std::array<std::uint16_t, 12> kChromium156SigAlgs{
    kGrease, 0x0904, 0x0905, 0x0906, 0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
// The trust anchor identifiers Chromium 156 sends, the same on every connection.
constexpr std::array<std::uint8_t, 186> kChromium156TrustAnchors{
    0x00, 0xb8, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x01, 0x05, 0x82, 0xdf, 0x13,
    0x02, 0x06, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x0d, 0x05, 0x82, 0xdf, 0x13,
    0x02, 0x0e, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x0f, 0x05, 0x82, 0xdf, 0x13,
    0x02, 0x12, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x13, 0x05, 0x82, 0xdf, 0x13,
    0x02, 0x14, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x07, 0x08,
    0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x08, 0x08, 0x83, 0x9a, 0x64,
    0x8c, 0x9b, 0x2d, 0x01, 0x09, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d,
    0x01, 0x0a, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x0b, 0x08,
    0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x0c, 0x08, 0x83, 0x9a, 0x64,
    0x8c, 0x9b, 0x2d, 0x01, 0x0d, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d,
    0x01, 0x12, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x13, 0x04,
    0xd6, 0x79, 0x09, 0x01, 0x04, 0xd6, 0x79, 0x09, 0x04, 0x04, 0xd6, 0x79,
    0x09, 0x05, 0x04, 0xd6, 0x79, 0x09, 0x06, 0x04, 0xd6, 0x79, 0x09, 0x07,
    0x04, 0xd6, 0x79, 0x09, 0x08, 0x04, 0xd6, 0x79, 0x09, 0x0a, 0x04, 0xd6,
    0x79, 0x09, 0x0b, 0x04, 0xd6, 0x79, 0x09, 0x0c, 0x04, 0xd6, 0x79, 0x09,
    0x0d, 0x04, 0xd6, 0x79, 0x09, 0x0f,
};

// As Chrome 133 plus the trust anchor identifiers, all real extensions permuted per connection.
constexpr std::array<ExtensionEntry, 20> kChromium156Extensions{
    of(K::kGreaseFirst, 0),
    of(K::kServerName, ext::kServerName, true),
    fixed(ext::kExtendedMasterSecret, kEmpty, true),
    fixed(ext::kRenegotiationInfo, kRenegotiationInfo, true),
    of(K::kSupportedGroups, ext::kSupportedGroups, true),
    fixed(ext::kEcPointFormats, kPointFormats, true),
    fixed(ext::kSessionTicket, kEmpty, true),
    of(K::kAlpn, ext::kAlpn, true),
    fixed(ext::kStatusRequest, kStatusRequest, true),
    of(K::kSignatureAlgorithms, ext::kSignatureAlgorithms, true),
    fixed(ext::kSignedCertificateTimestamp, kEmpty, true),
    of(K::kKeyShare, ext::kKeyShare, true),
    fixed(ext::kPskKeyExchangeModes, kPskModes, true),
    of(K::kSupportedVersions, ext::kSupportedVersions, true),
    of(K::kCookie, ext::kCookie, true),
    of(K::kCompressCertificate, ext::kCompressCertificate, true),
    of(K::kAlps, ext::kAlpsNew, true),
    of(K::kEchGrease, ext::kEncryptedClientHello, true),
    fixed(ext::kTrustAnchors, kChromium156TrustAnchors, true),
    of(K::kGreaseSecond, 0),
};

constexpr ProfileTable kChromium156{
    .cipherSuites = view(kChromeCiphers),
    .supportedGroups = view(kChromeGroups),
    .keyShareGroups = view(kChromeShares),
    .signatureSchemes = view(kChromium156SigAlgs),
    .versions = view(kChromeVersions),
    .certCompression = view(kBrotli),
    .alpn = view(kH2Http11),
    .alps = view(kH2),
    .echAeadIds = view(kChromeEchAeads),
    .echPayloadLengths = view(kChromeEchPayloads),
    .extensions = view(kChromium156Extensions),
};

// --- Firefox ESR 153 --------------------------------------------------------------------------

constexpr std::array<std::uint16_t, 16> kFirefox153Ciphers{
    0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c,
    0xc030, 0xc00a, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
constexpr std::array<std::uint16_t, 7> kFirefox153Groups{0x11ec, 0x001d, 0x0017, 0x0018,
                                                         0x0019, 0x0100, 0x0101};
constexpr std::array<std::uint16_t, 3> kFirefox153Shares{0x11ec, 0x001d, 0x0017};
constexpr std::array<std::uint16_t, 3> kZlibBrotliZstd{0x0001, 0x0002, 0x0003};

// Fixed order; the cookie goes between signature_algorithms and psk_key_exchange_modes as in
// the browser's own extension order.
constexpr std::array<ExtensionEntry, 18> kFirefox153Extensions{
    of(K::kServerName, ext::kServerName),
    fixed(ext::kExtendedMasterSecret, kEmpty),
    fixed(ext::kRenegotiationInfo, kRenegotiationInfo),
    of(K::kSupportedGroups, ext::kSupportedGroups),
    fixed(ext::kEcPointFormats, kPointFormats),
    fixed(ext::kSessionTicket, kEmpty),
    of(K::kAlpn, ext::kAlpn),
    fixed(ext::kStatusRequest, kStatusRequest),
    of(K::kDelegatedCredentials, ext::kDelegatedCredentials),
    fixed(ext::kSignedCertificateTimestamp, kEmpty),
    of(K::kKeyShare, ext::kKeyShare),
    of(K::kSupportedVersions, ext::kSupportedVersions),
    of(K::kSignatureAlgorithms, ext::kSignatureAlgorithms),
    of(K::kCookie, ext::kCookie),
    fixed(ext::kPskKeyExchangeModes, kPskModes),
    fixed(ext::kRecordSizeLimit, kRecordSizeLimit),
    of(K::kCompressCertificate, ext::kCompressCertificate),
    of(K::kEchGrease, ext::kEncryptedClientHello),
};

constexpr ProfileTable kFirefox153{
    .cipherSuites = view(kFirefox153Ciphers),
    .supportedGroups = view(kFirefox153Groups),
    .keyShareGroups = view(kFirefox153Shares),
    .signatureSchemes = view(kFirefoxSigAlgs),
    .delegatedCredentialSchemes = view(kFirefoxDelegatedCredentials),
    .versions = view(kTls13And12),
    .certCompression = view(kZlibBrotliZstd),
    .alpn = view(kH2Http11),
    .echAeadIds = view(kFirefoxEchAeads),
    .echPayloadLengths = view(kFirefoxEchPayloads),
    .extensions = view(kFirefox153Extensions),
    .x25519KeyInHybrid = true,
};

}  // namespace

const ProfileTable& browserProfile(ProfileId profile) {
  switch (profile) {
    case ProfileId::kFirefox:
      return kFirefox;
    case ProfileId::kSafari:
      return kSafari;
    case ProfileId::kEdge:
      return kEdge;
    case ProfileId::kChrome156:
      return kChromium156;
    case ProfileId::kFirefox153:
      return kFirefox153;
    case ProfileId::kChrome:
    case ProfileId::kRandom:
      break;
  }
  return kChrome;
}

}  // namespace vestral::tls::hello
