// A TLS 1.3 server written out message by message, so tests can make it send what a real server
// would not: any extension, a compressed certificate, a wrong signature or Finished, a hybrid
// key share. It answers one ClientHello with one flight; libcrypto only, no sockets.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "tls/crypto.hpp"
#include "tls/key_share.hpp"
#include "tls/tls12.hpp"

namespace vestral::testing {

struct ScriptedServer {
  // What to choose.
  std::uint16_t suite = tls::kAes128GcmSha256;
  std::uint16_t group = 0x001d;
  std::vector<std::pair<std::uint16_t, Bytes>> encryptedExtensions;
  std::optional<std::uint16_t> compressCertificate;  // 1 zlib, 2 brotli, 3 zstd
  std::uint16_t signatureScheme = 0x0403;
  std::string certFile, keyFile;  // PEM; the chain as written by TestPki
  // Edits made to a handshake message (type byte and length included) before it is sent and
  // hashed; `breakAfterHash` edits after hashing, so the peer's transcript differs.
  std::function<void(std::uint8_t type, Bytes& message)> edit;
  std::function<void(std::uint8_t type, Bytes& message)> breakAfterHash;
  bool coalesceServerHelloWithEncryptedExtensions = false;

  // The whole first flight for `clientHelloRecord`: ServerHello, ChangeCipherSpec, encrypted rest.
  Result<Bytes> respond(ByteView clientHelloRecord);
  // A record under the server's application key.
  Bytes seal(std::uint8_t type, ByteView content);
  // Record header and content under the server handshake key (for adding messages to a flight).
  Bytes sealHandshake(ByteView content);
  // The retry answer: HelloRetryRequest for `retryGroup`, with `cookie` when non-empty.
  Bytes helloRetryRequest(ByteView clientHelloRecord, std::uint16_t retryGroup, ByteView cookie);
  // Reads the client's second flight (after respond()): opens its records under the client
  // handshake key, checks its Finished against the transcript as this server saw it, and returns
  // the handshake messages before Finished (type byte and length included), in order.
  Result<std::vector<Bytes>> finish(ByteView clientFlight);

 private:
  tls::RecordCipher handshakeWrite_;
  tls::RecordCipher appWrite_;
  tls::RecordCipher handshakeRead_;
  tls::TranscriptHash transcript_;
  const tls::SuiteInfo* suiteInfo_ = nullptr;
  std::array<std::uint8_t, tls::kMaxHashBytes> clientHandshakeSecret_{};
};

// The TLS 1.2 counterpart: ServerHello, Certificate, ServerKeyExchange and ServerHelloDone for a
// ClientHello, then NewSessionTicket, ChangeCipherSpec and Finished for the client's flight.
struct ScriptedServer12 {
  std::uint16_t suite = 0xc02b;
  std::uint16_t group = 0x001d;
  std::uint16_t signatureScheme = 0x0403;
  std::string certFile, keyFile;
  // ServerHello extensions, in order.
  std::vector<std::pair<std::uint16_t, Bytes>> extensions = {{0xff01, {0}}, {23, {}}};
  bool downgradeMarker = false;
  std::optional<std::uint16_t> curveOverride;  // the group named in ServerKeyExchange
  bool stapleStatus = false;                   // a CertificateStatus after Certificate
  // Messages (type byte and length included) sent after ServerKeyExchange, before ServerHelloDone.
  std::vector<Bytes> beforeServerHelloDone;
  bool sendTicket = false;  // a NewSessionTicket before ChangeCipherSpec
  bool alertInsteadOfFinished = false;  // a fatal handshake_failure under the new keys
  std::function<void(std::uint8_t type, Bytes& message)> edit;
  std::function<void(std::uint8_t type, Bytes& message)> breakAfterHash;
  // How handshake messages are put into records: 0 one record per message, otherwise the
  // flight's messages back to back, cut into records of at most this many bytes.
  std::size_t fragment = 0;

  // The first flight for `clientHelloRecord`.
  Result<Bytes> respond(ByteView clientHelloRecord);
  // Checks the client's flight (key exchange, ChangeCipherSpec, Finished) and answers it.
  Result<Bytes> finish(ByteView clientFlight);
  // A record under the server's write key.
  Bytes seal(std::uint8_t type, ByteView content);
  // Application data from the client's records.
  Result<Bytes> open(ByteView clientRecords);

 private:
  Bytes pack(const std::vector<Bytes>& messages) const;
  Bytes emit(Bytes message);
  tls::TranscriptHash transcript_;
  std::array<std::uint8_t, 32> clientRandom_{}, serverRandom_{};
  std::unique_ptr<tls::KeyShareSecret> share_;
  std::array<std::uint8_t, tls::tls12::kMasterSecretBytes> master_{};
  tls::tls12::RecordProtection write_, read_;
};

}  // namespace vestral::testing
