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

 private:
  tls::RecordCipher handshakeWrite_;
  tls::RecordCipher appWrite_;
};

}  // namespace vestral::testing
