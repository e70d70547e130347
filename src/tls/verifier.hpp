// What the engine asks its caller about certificates: whether a server's chain is trusted, and the
// time to judge it at. Both come in through the client settings, so the engine itself reads no
// files, environment or clock; system_trust.hpp has the ones a real dial uses.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "tls/crypto.hpp"

namespace vestral::tls {

using WallTime = std::chrono::system_clock::time_point;
using WallClock = std::function<WallTime()>;

class CertificateVerifier {
 public:
  virtual ~CertificateVerifier() = default;
  // Checks the chain the server sent (DER, leaf first) for `serverName` at `now` and returns the
  // parsed leaf, whose key then checks the handshake signature. Called from the engine's thread;
  // an instance shared between connections on several threads must guard its own state.
  virtual Result<X509Ptr> verify(std::span<const ByteView> ders, const std::string& serverName, WallTime now) = 0;
};

// Parses DER certificates in order; fails on one that is malformed or has bytes after it.
Result<std::vector<X509Ptr>> parseCertificates(std::span<const ByteView> ders);

// Verifies `chain` (leaf first) against the roots in `store` at `now`, and that it is valid for
// `serverName` (a DNS name, or an IP address against IP SANs).
Status verifyChain(X509_STORE* store, const std::vector<X509Ptr>& chain, const std::string& serverName, WallTime now);

}  // namespace vestral::tls
