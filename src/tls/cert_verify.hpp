// Server authentication besides the chain (see verifier.hpp): the server's signature (TLS 1.3
// CertificateVerify, TLS 1.2 ServerKeyExchange), and certificate decompression.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "tls/crypto.hpp"
#include "tls/verifier.hpp"

namespace vestral::tls {

// Whether `scheme` may sign a TLS 1.3 CertificateVerify at all.
bool tls13SignatureScheme(std::uint16_t scheme);
// Checks the server's CertificateVerify signature made with the leaf's key.
Status verifyCertificateVerify(X509* leaf, std::uint16_t scheme, ByteView transcriptHash, ByteView signature);
// Checks a TLS 1.2 ServerKeyExchange signature over client random + server random + parameters.
Status verifyServerKeyExchange(X509* leaf, std::uint16_t scheme, ByteView signedData, ByteView signature);

// Decompresses a CompressedCertificate body (RFC 8879) into exactly `length` bytes.
Result<Bytes> decompressCertificate(std::uint16_t algorithm, ByteView compressed, std::size_t length);

}  // namespace vestral::tls
