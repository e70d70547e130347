// The TLS 1.2 handshake states of the client engine, after a ServerHello that chose TLS 1.2.
#pragma once

#include <array>
#include <cstdint>

#include "core/bytes.hpp"
#include "tls/crypto.hpp"
#include "tls/tls12.hpp"

namespace vestral::tls::engine_state {

struct Tls12Params {
  const tls12::Suite* suite = nullptr;
  std::array<std::uint8_t, 32> clientRandom{};
  std::array<std::uint8_t, 32> serverRandom{};
  bool extendedMasterSecret = false;
  bool ticketAllowed = false;  // session_ticket was acknowledged: a NewSessionTicket may come
  bool statusAllowed = false;  // status_request was acknowledged: a CertificateStatus may come
};
struct ExpectCertificate12 {
  Tls12Params params;
};
struct ExpectServerKeyExchange12 {
  Tls12Params params;
  X509Ptr leaf;
};
struct SecretBytes {
  Bytes bytes;
  SecretBytes() = default;
  explicit SecretBytes(Bytes b) : bytes(std::move(b)) {}
  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(SecretBytes&&) noexcept = default;
  ~SecretBytes();
};
struct ExpectServerHelloDone12 {
  Tls12Params params;
  Bytes publicShare;  // ours, for the server's curve
  SecretBytes preMaster;
  bool certificateRequested = false;
};
struct MasterSecret12 {
  std::array<std::uint8_t, tls12::kMasterSecretBytes> bytes{};
  MasterSecret12() = default;
  MasterSecret12(const MasterSecret12&) = default;
  MasterSecret12& operator=(const MasterSecret12&) = default;
  ~MasterSecret12();
};
struct ExpectChangeCipherSpec12 {
  Tls12Params params;
  MasterSecret12 master;
  std::array<std::uint8_t, 32> serverKey{};
  std::array<std::uint8_t, 12> serverIv{};
};
struct ExpectFinished12 {
  Tls12Params params;
  MasterSecret12 master;
};
struct Connected12 {};

}  // namespace vestral::tls::engine_state
