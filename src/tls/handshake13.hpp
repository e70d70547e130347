// The TLS 1.3 handshake states of the client engine; each holds only what its next step needs.
#pragma once

#include <array>
#include <cstdint>

#include "core/bytes.hpp"
#include "tls/crypto.hpp"

namespace vestral::tls::engine_state {

struct HandshakeSecrets {
  std::array<std::uint8_t, kMaxHashBytes> handshake{};
  std::array<std::uint8_t, kMaxHashBytes> client{};
  std::array<std::uint8_t, kMaxHashBytes> server{};
};
struct CertificateRequestInfo {
  bool requested = false;
  Bytes context;
};
struct ExpectEncryptedExtensions {
  HandshakeSecrets secrets;
};
struct ExpectCertificate {
  HandshakeSecrets secrets;
  CertificateRequestInfo request;
  bool requestAllowed = true;
};
struct ExpectCertificateVerify {
  HandshakeSecrets secrets;
  CertificateRequestInfo request;
  X509Ptr leaf;
};
struct ExpectFinished {
  HandshakeSecrets secrets;
  CertificateRequestInfo request;
};
struct Connected {
  std::array<std::uint8_t, kMaxHashBytes> clientSecret{};
  std::array<std::uint8_t, kMaxHashBytes> serverSecret{};
};

}  // namespace vestral::tls::engine_state
