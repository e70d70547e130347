/*
 * Checks a server's identity and unpacks its certificates. DER certificates are parsed into owned
 * X509 objects, and verifyChain checks them against a root store for the caller's time and the
 * server's host name or IP address. The two signature checks then prove that the server holds the
 * leaf's key: both build the signed content and share one routine that maps a TLS signature scheme
 * to a digest, padding and required key type. Each OpenSSL failure path clears the thread's error
 * queue, so a later call does not see stale errors.
 */
#include "tls/cert_verify.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <brotli/decode.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <zlib.h>
#include <zstd.h>

namespace vestral::tls {
namespace {

bool isIpAddress(const std::string& name) {
  // a2i_IPADDRESS parses IPv4 or IPv6 text; any name it accepts is checked as an address rather
  // than as a host name.
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str());
  if (!ip) return false;
  ASN1_OCTET_STRING_free(ip);
  return true;
}

}  // namespace

Result<std::vector<X509Ptr>> parseCertificates(std::span<const ByteView> ders) {
  std::vector<X509Ptr> chain;
  chain.reserve(ders.size());
  for (ByteView der : ders) {
    const std::uint8_t* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // d2i_X509 advances p past what it parsed, so a certificate followed by stray bytes is refused
    // as well as one that does not parse.
    if (!cert || p != der.data() + der.size()) {
      ERR_clear_error();
      return unexpected(Error("malformed certificate"));
    }
    chain.push_back(std::move(cert));
  }
  return chain;
}

Status verifyChain(X509_STORE* store, const std::vector<X509Ptr>& chain, const std::string& serverName, WallTime now) {
  if (chain.empty()) return unexpected(Error("no certificate"));
  if (serverName.empty()) return unexpected(Error("no server name to verify the certificate against"));
  if (!store) return unexpected(Error("cannot load the system root certificates"));

  // The stack only borrows the intermediates; sk_X509_free releases the stack itself while `chain`
  // keeps owning the certificates.
  std::unique_ptr<STACK_OF(X509), decltype([](STACK_OF(X509)* s) { sk_X509_free(s); })> untrusted(sk_X509_new_null());
  // chain[0] is the leaf; every later certificate is offered as an untrusted intermediate for
  // building a path to a root in `store`.
  for (std::size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted.get(), chain[i].get());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, chain[0].get(), untrusted.get()) != 1) {
    return unexpected(Error("cannot set up certificate verification"));
  }
  // The "ssl_server" defaults add the purpose checks for a TLS server certificate.
  X509_STORE_CTX_set_default(ctx.get(), "ssl_server");
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Validity dates are checked against the caller's `now`, not the system clock.
  X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(now));
  std::string name = serverName;
  // A bracketed IPv6 literal loses its brackets: "[::1]" becomes "::1"; a bare "[]" is left alone.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (isIpAddress(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else {
    // With partial wildcards refused, a pattern such as "w*.example.com" matches no host.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  }
  const int ok = X509_verify_cert(ctx.get());
  ERR_clear_error();
  if (ok == 1) return {};
  const int code = X509_STORE_CTX_get_error(ctx.get());
  std::string reason = X509_verify_cert_error_string(code);
  // Name and address mismatches are reworded to name what was checked; other errors keep OpenSSL's
  // text.
  if (code == X509_V_ERR_HOSTNAME_MISMATCH || code == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    reason = fmt::format("certificate is not valid for {}", name);
  }
  return unexpected(errorf("x509: {}", reason));
}

// PKCS#1 v1.5 and SHA-1 schemes are absent on purpose, since TLS 1.3 does not allow them to sign a
// CertificateVerify.
bool tls13SignatureScheme(std::uint16_t scheme) {
  switch (scheme) {
    case 0x0403: case 0x0503: case 0x0603:  // ecdsa_secp{256,384,521}r1_sha{256,384,512}
    case 0x0804: case 0x0805: case 0x0806:  // rsa_pss_rsae_sha{256,384,512}
    case 0x0809: case 0x080a: case 0x080b:  // rsa_pss_pss_sha{256,384,512}
    case 0x0807: case 0x0808:               // ed25519, ed448
    case 0x0904: case 0x0905: case 0x0906:  // ML-DSA-44/65/87
      return true;
    default:
      return false;
  }
}

namespace {

const char* mlDsaName(std::uint16_t scheme) {
  switch (scheme) {
    case 0x0904: return "ML-DSA-44";
    case 0x0905: return "ML-DSA-65";
    case 0x0906: return "ML-DSA-87";
    default: return nullptr;
  }
}

// ML-DSA goes through OpenSSL when the linked version has it (3.5 on); otherwise a server that
// picks it gets a refusal that says so rather than a vague verification failure.
Status checkMlDsaAvailable(std::uint16_t scheme, const char* name) {
  // A null result from the default library context means no loaded provider implements the
  // algorithm.
  EVP_SIGNATURE* alg = EVP_SIGNATURE_fetch(nullptr, name, nullptr);
  ERR_clear_error();
  if (alg) {
    EVP_SIGNATURE_free(alg);
    return {};
  }
  return unexpected(errorf("server signed with {} (0x{:04x}), which this OpenSSL ({}) cannot verify",
                           name, scheme, OpenSSL_version(OPENSSL_VERSION_STRING)));
}

// Checks `signature` over `content` with the leaf's key under `scheme`. TLS 1.3 binds ECDSA
// schemes to their curve and has no PKCS#1 v1.5 or SHA-1; TLS 1.2 has both and binds no curve.
Status verifySignature(X509* leaf, std::uint16_t scheme, ByteView content, ByteView signature, bool tls13,
                       std::string_view what) {
  // The ML-DSA checks come before the key checks, so a TLS 1.2 use or a library without ML-DSA
  // gets an error naming that cause.
  const char* mlDsa = mlDsaName(scheme);
  if (mlDsa) {
    if (!tls13) return unexpected(errorf("signature scheme 0x{:04x} ({}) is not valid in TLS 1.2", scheme, mlDsa));
    if (auto available = checkMlDsaAvailable(scheme, mlDsa); !available) return available;
  }
  EVP_PKEY* key = X509_get0_pubkey(leaf);
  if (!key) return unexpected(Error("certificate has no usable public key"));
  const EVP_MD* md = nullptr;
  bool pss = false;
  bool keyMatches = false;
  const int type = EVP_PKEY_get_base_id(key);
  // Under TLS 1.2 any EC key matches; under TLS 1.3 the key's group must be the scheme's curve.
  // For example, 0x0503 with a P-256 key reads group "prime256v1", which is not "secp384r1", so
  // the key does not match.
  auto ecOn = [&](const char* want) {
    if (type != EVP_PKEY_EC) return false;
    if (!tls13) return true;
    char group[64] = {};
    std::size_t n = 0;
    return EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &n) == 1 &&
           std::strcmp(group, want) == 0;
  };
  switch (scheme) {
    // Under TLS 1.3 these legacy schemes leave keyMatches false and are refused below.
    case 0x0203: if (!tls13) { md = EVP_sha1(); keyMatches = type == EVP_PKEY_EC; } break;
    case 0x0201: if (!tls13) { md = EVP_sha1(); keyMatches = type == EVP_PKEY_RSA; } break;
    case 0x0401: if (!tls13) { md = EVP_sha256(); keyMatches = type == EVP_PKEY_RSA; } break;
    case 0x0501: if (!tls13) { md = EVP_sha384(); keyMatches = type == EVP_PKEY_RSA; } break;
    case 0x0601: if (!tls13) { md = EVP_sha512(); keyMatches = type == EVP_PKEY_RSA; } break;
    case 0x0403: md = EVP_sha256(); keyMatches = ecOn("prime256v1"); break;
    case 0x0503: md = EVP_sha384(); keyMatches = ecOn("secp384r1"); break;
    case 0x0603: md = EVP_sha512(); keyMatches = ecOn("secp521r1"); break;
    case 0x0804: md = EVP_sha256(); pss = true; keyMatches = type == EVP_PKEY_RSA; break;
    case 0x0805: md = EVP_sha384(); pss = true; keyMatches = type == EVP_PKEY_RSA; break;
    case 0x0806: md = EVP_sha512(); pss = true; keyMatches = type == EVP_PKEY_RSA; break;
    case 0x0809: md = EVP_sha256(); pss = true; keyMatches = type == EVP_PKEY_RSA_PSS; break;
    case 0x080a: md = EVP_sha384(); pss = true; keyMatches = type == EVP_PKEY_RSA_PSS; break;
    case 0x080b: md = EVP_sha512(); pss = true; keyMatches = type == EVP_PKEY_RSA_PSS; break;
    // The EdDSA and ML-DSA cases leave md null, which is how EVP_DigestVerifyInit is set up for
    // algorithms that hash internally.
    case 0x0807: keyMatches = type == EVP_PKEY_ED25519; break;
    case 0x0808: keyMatches = type == EVP_PKEY_ED448; break;
    case 0x0904: case 0x0905: case 0x0906: keyMatches = EVP_PKEY_is_a(key, mlDsa) == 1; break;
    default: break;
  }
  // Unknown schemes also arrive here with keyMatches false.
  if (!keyMatches) return unexpected(errorf("signature scheme 0x{:04x} does not match the certificate key", scheme));

  MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx receives the key context owned by ctx and is needed for the PSS settings.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) != 1) {
    ERR_clear_error();
    return unexpected(Error("cannot set up signature verification"));
  }
  // The salt length is the digest's length and MGF1 uses the same digest as the signature.
  if (pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
              EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) != 1)) {
    ERR_clear_error();
    return unexpected(Error("cannot set up signature verification"));
  }
  // The one-shot call is required for EdDSA and ML-DSA, which cannot be fed in pieces.
  const int ok = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), content.data(), content.size());
  ERR_clear_error();
  if (ok != 1) return unexpected(errorf("invalid {} signature", what));
  return {};
}

}  // namespace

Status verifyCertificateVerify(X509* leaf, std::uint16_t scheme, ByteView transcriptHash, ByteView signature) {
  // 64 spaces, the context string, a zero byte, then the transcript hash.
  static constexpr std::string_view kContext = "TLS 1.3, server CertificateVerify";
  // The context string is 33 bytes, so a SHA-256 transcript hash gives 64 + 33 + 1 + 32 = 130
  // bytes of signed content.
  std::uint8_t content[64 + kContext.size() + 1 + kMaxHashBytes];
  std::memset(content, 0x20, 64);
  std::memcpy(content + 64, kContext.data(), kContext.size());
  content[64 + kContext.size()] = 0;
  std::memcpy(content + 64 + kContext.size() + 1, transcriptHash.data(), transcriptHash.size());
  const std::size_t contentLen = 64 + kContext.size() + 1 + transcriptHash.size();
  // tls13 is true here, which rules out the legacy schemes and binds ECDSA schemes to their
  // curves.
  return verifySignature(leaf, scheme, ByteView(content, contentLen), signature, true, "CertificateVerify");
}

Status verifyServerKeyExchange(X509* leaf, std::uint16_t scheme, ByteView signedData, ByteView signature) {
  // tls13 is false here, which allows the PKCS#1 v1.5 and SHA-1 schemes and any EC curve.
  return verifySignature(leaf, scheme, signedData, signature, false, "ServerKeyExchange");
}

Result<Bytes> decompressCertificate(std::uint16_t algorithm, ByteView compressed, std::size_t length) {
  // The output is sized to the stated length up front, and each decoder must fill it exactly.
  Bytes out(length);
  bool ok = false;
  switch (algorithm) {
    case 1: {  // zlib
      uLongf n = static_cast<uLongf>(length);
      // uncompress fails when the data would overflow `out`, and the n == length test refuses data
      // that comes out shorter.
      ok = uncompress(out.data(), &n, compressed.data(), static_cast<uLong>(compressed.size())) == Z_OK && n == length;
      break;
    }
    case 2: {  // brotli
      std::size_t n = length;
      ok = BrotliDecoderDecompress(compressed.size(), compressed.data(), &n, out.data()) ==
               BROTLI_DECODER_RESULT_SUCCESS && n == length;
      break;
    }
    case 3: {  // zstd
      // ZSTD_decompress returns either the byte count or an error code, which ZSTD_isError tells
      // apart.
      const std::size_t n = ZSTD_decompress(out.data(), length, compressed.data(), compressed.size());
      ok = !ZSTD_isError(n) && n == length;
      break;
    }
    default:
      return unexpected(errorf("unsupported certificate compression algorithm {}", algorithm));
  }
  if (!ok) return unexpected(Error("compressed certificate does not decompress to its stated length"));
  return out;
}

}  // namespace vestral::tls
