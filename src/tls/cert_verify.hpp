// Server authentication: the certificate chain against the system roots and the server name,
// and the server's signature (TLS 1.3 CertificateVerify, TLS 1.2 ServerKeyExchange).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "tls/crypto.hpp"

namespace vestral::tls {

// Verifies `chain` (leaf first) against the default trust store, which honours SSL_CERT_FILE and
// SSL_CERT_DIR, and checks `serverName` (a DNS name, or an IP address against IP SANs).
Status verifyChain(const std::vector<X509Ptr>& chain, const std::string& serverName);

// Parsing a chain and building its path cost more than the rest of a handshake, and a tunnel
// client meets the same server chain on every connection. These remember, for a short while, the
// leaf of a chain that verifyChain accepted, keyed by the exact certificate bytes, the server
// name and the trust store settings; an entry never outlives any certificate of its chain.
X509Ptr cachedVerifiedLeaf(std::span<const ByteView> ders, const std::string& serverName);
void rememberVerifiedChain(std::span<const ByteView> ders, const std::string& serverName,
                           const std::vector<X509Ptr>& chain);

// Whether `scheme` may sign a TLS 1.3 CertificateVerify at all.
bool tls13SignatureScheme(std::uint16_t scheme);
// Checks the server's CertificateVerify signature made with the leaf's key.
Status verifyCertificateVerify(X509* leaf, std::uint16_t scheme, ByteView transcriptHash, ByteView signature);
// Checks a TLS 1.2 ServerKeyExchange signature over client random + server random + parameters.
Status verifyServerKeyExchange(X509* leaf, std::uint16_t scheme, ByteView signedData, ByteView signature);

// Decompresses a CompressedCertificate body (RFC 8879) into exactly `length` bytes.
Result<Bytes> decompressCertificate(std::uint16_t algorithm, ByteView compressed, std::size_t length);

}  // namespace vestral::tls
