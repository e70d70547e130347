// The certificate verifier and clock a real dial uses: the system's root certificates (honouring
// SSL_CERT_FILE and SSL_CERT_DIR) and the system clock.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tls/verifier.hpp"

namespace vestral::tls {

// One verifier for the whole process: it keeps the loaded trust store and the chains it verified.
std::shared_ptr<CertificateVerifier> systemTrust();
WallClock systemClock();

// Parsing a chain and building its path cost more than the rest of a handshake, and a tunnel
// client meets the same server chain on every connection. These remember, for a short while, the
// leaf of a chain the system roots accepted, keyed by the exact certificate bytes, the server name
// and the trust store settings; an entry never outlives any certificate of its chain, and is not
// used at a time before it was made.
X509Ptr cachedVerifiedLeaf(std::span<const ByteView> ders, const std::string& serverName, WallTime now);
void rememberVerifiedChain(std::span<const ByteView> ders, const std::string& serverName,
                           const std::vector<X509Ptr>& chain, WallTime now);

}  // namespace vestral::tls
