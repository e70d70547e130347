// A sans-I/O TLS 1.3 and 1.2 client: bytes from the network go in, bytes for the network and
// application data come out. The caller owns all I/O and time, the trust in certificates included
// (ClientSettings). Records, alerts and the server's chain are handled once for both versions
// (client_engine.cpp); each version's steps live in handshake13.cpp and handshake12.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <array>
#include <variant>
#include <vector>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/random.hpp"
#include "tls/crypto.hpp"
#include "tls/hello/client_hello.hpp"
#include "tls/key_share.hpp"
#include "tls/handshake12.hpp"
#include "tls/handshake13.hpp"
#include "tls/tls12.hpp"
#include "tls/verifier.hpp"

namespace vestral::tls {

namespace engine_detail {
struct ServerHelloView;
}  // namespace engine_detail

struct ClientSettings {
  std::string serverName;  // verified against the certificate; SNI is the hello builder's business
  std::optional<std::vector<std::string>> alpn;
  bool insecure = false;   // skips chain and name checks, never CertificateVerify or Finished
  // Judges the server's chain at the clock's time; both required unless `insecure`
  // (systemTrust() and systemClock() for a real dial).
  std::shared_ptr<CertificateVerifier> verifier;
  WallClock clock;
};

inline constexpr std::size_t kMaxPlaintext = 16384;
inline constexpr std::size_t kRecordHeader = 5;
inline constexpr std::size_t kMaxCiphertext = kMaxPlaintext + 256;

// TLS alert descriptions used by the engine.
enum class Alert : std::uint8_t {
  kCloseNotify = 0,
  kUnexpectedMessage = 10,
  kBadRecordMac = 20,
  kRecordOverflow = 22,
  kHandshakeFailure = 40,
  kBadCertificate = 42,
  kUnsupportedCertificate = 43,
  kCertificateExpired = 45,
  kCertificateUnknown = 46,
  kIllegalParameter = 47,
  kUnknownCa = 48,
  kDecodeError = 50,
  kDecryptError = 51,
  kProtocolVersion = 70,
  kInternalError = 80,
  kNoRenegotiation = 100,
  kMissingExtension = 109,
  kUnsupportedExtension = 110,
};
// "handshake failure", "bad certificate", ... or "alert 123" for unknown codes.
std::string alertName(std::uint8_t description);

// The states both versions share; the rest are in handshake13.hpp and handshake12.hpp.
namespace engine_state {
struct ExpectServerHello {
  std::vector<std::unique_ptr<KeyShareSecret>> shares;
  HelloInputs inputs;
  std::uint16_t retrySuite = 0;  // set after a HelloRetryRequest
  std::uint16_t retryGroup = 0;
};
struct Failed {};
}  // namespace engine_state

class ClientEngine {
 public:
  ClientEngine(ClientSettings settings, std::unique_ptr<HelloBuilder> builder, RandomSource& random);
  ~ClientEngine();
  ClientEngine(const ClientEngine&) = delete;
  ClientEngine& operator=(const ClientEngine&) = delete;

  // Queues the ClientHello.
  Status start();

  // Free space to read network bytes into, then commit what was read; commitInput processes it.
  std::span<std::uint8_t> inputSpace();
  Status commitInput(std::size_t n);
  // Copies `data` in (as many calls as needed) and processes it.
  Status feed(ByteView data);

  // Application data received; copying out frees the record and processes what follows.
  bool hasPlaintext() const { return plainLen_ > 0; }
  // Of the record being read: the plaintext not yet copied out.
  std::size_t plaintextSize() const { return plainLen_; }
  // Part of a record is buffered (an end of stream now would cut it).
  bool hasPartialRecord() const { return end_ > begin_; }
  std::size_t readPlaintext(std::span<std::uint8_t> out);
  // Until takeDirect(), TLS 1.3 application data decrypts straight into `to`, record after record
  // while each one's plaintext fits in what is left of it, instead of in place to be copied out:
  // one pass over the bytes instead of two. A record that does not fit is kept in place as before.
  void directPlaintext(std::span<std::uint8_t> to) {
    direct_ = to;
    directUsed_ = 0;
  }
  // The bytes decrypted into the span given to directPlaintext; ends the direct decryption.
  std::size_t takeDirect() {
    direct_ = {};
    return std::exchange(directUsed_, 0);
  }

  // Seals application data into records (after the handshake).
  Status send(ByteView data);
  // Seals up to `maxBytes` of `src` the same way, straight from its pieces; the cursor advances
  // by what was sealed.
  Status send(GatherCursor& src, std::size_t maxBytes);
  // Queues close_notify; nothing more may be sent afterwards.
  Status sendCloseNotify();
  // Updates our sending keys, asking the peer to update theirs when `requestPeer`.
  Status sendKeyUpdate(bool requestPeer);

  bool hasOutput() const { return !out_.empty(); }
  // Hands the queued network bytes over by swapping buffers, so neither side reallocates.
  void takeOutput(ScratchBytes& into);
  // The same bytes as a copy, for callers off the bulk path.
  void takeOutput(Bytes& into);

  bool handshakeComplete() const;
  bool peerClosed() const { return peerClosed_; }
  bool closeNotifySent() const { return closeSent_; }
  const std::optional<Error>& error() const { return error_; }

  const std::string& alpn() const { return alpn_; }
  std::uint16_t cipherSuite() const { return suiteId_; }
  std::uint16_t group() const { return group_; }
  bool helloRetried() const { return retried_; }
  // The algorithm the server compressed its certificate with, 0 when it sent it plain.
  std::uint16_t certificateCompression() const { return certCompression_; }
  // 0x0304 or 0x0303 once the handshake is complete, else 0.
  std::uint16_t version() const { return handshakeComplete() ? version_ : 0; }
  // TLS 1.2 only: whether the server agreed to the extended master secret.
  bool extendedMasterSecret() const { return extendedMasterSecret_; }
  // The ALPS codepoint the server answered on (TLS 1.3), 0 when it negotiated none.
  std::uint16_t alpsCodepoint() const { return alpsCodepoint_; }

 private:
  using ServerHelloView = engine_detail::ServerHelloView;
  using HandshakeSecrets = engine_state::HandshakeSecrets;
  using CertificateRequestInfo = engine_state::CertificateRequestInfo;
  using ExpectServerHello = engine_state::ExpectServerHello;
  using ExpectEncryptedExtensions = engine_state::ExpectEncryptedExtensions;
  using ExpectCertificate = engine_state::ExpectCertificate;
  using ExpectCertificateVerify = engine_state::ExpectCertificateVerify;
  using ExpectFinished = engine_state::ExpectFinished;
  using Connected = engine_state::Connected;
  using Failed = engine_state::Failed;
  using Tls12Params = engine_state::Tls12Params;
  using ExpectCertificate12 = engine_state::ExpectCertificate12;
  using ExpectServerKeyExchange12 = engine_state::ExpectServerKeyExchange12;
  using ExpectServerHelloDone12 = engine_state::ExpectServerHelloDone12;
  using ExpectChangeCipherSpec12 = engine_state::ExpectChangeCipherSpec12;
  using ExpectFinished12 = engine_state::ExpectFinished12;
  using Connected12 = engine_state::Connected12;
  using State = std::variant<ExpectServerHello, ExpectEncryptedExtensions, ExpectCertificate,
                             ExpectCertificateVerify, ExpectFinished, Connected, ExpectCertificate12,
                             ExpectServerKeyExchange12, ExpectServerHelloDone12, ExpectChangeCipherSpec12,
                             ExpectFinished12, Connected12, Failed>;

  // Shared by both versions (client_engine.cpp): records, alerts, handshake message framing and
  // the server's certificate chain.
  Status fail(Alert alert, std::string text);
  Status failWith(Alert alert, Error cause, std::string_view step);
  Status process();
  Status dispatchPlaintext(std::uint8_t type, std::span<std::uint8_t> payload);
  Status handleRecord(std::uint8_t type, std::span<std::uint8_t> payload);
  Status handleHandshakeBytes(ByteView data);
  Status handleAlert(ByteView body);
  Status handleMessage(std::uint8_t type, ByteView body, ByteView whole);
  Status onServerHello(ExpectServerHello& st, ByteView body, ByteView whole);
  // Checks the server's chain (DER, leaf first) and hands back its leaf.
  Status loadServerChain(std::span<const ByteView> ders, X509Ptr& leaf);
  Status takeAlpn(ByteView body);

  // TLS 1.3 (handshake13.cpp).
  Status handleRecord13(std::uint8_t type, std::span<std::uint8_t> record);
  Status handleMessage13(std::uint8_t type, ByteView body, ByteView whole);
  Status onServerHello13(ExpectServerHello& st, const ServerHelloView& hello, ByteView whole);
  Status onHelloRetryRequest(ExpectServerHello& st, const ServerHelloView& hello, ByteView whole);
  Status onEncryptedExtensions(ExpectEncryptedExtensions& st, ByteView body, ByteView whole);
  Status onCertificateRequest(ExpectCertificate& st, ByteView body, ByteView whole);
  Status onCertificate(ExpectCertificate& st, ByteView body, ByteView whole, bool compressed);
  Status onCertificateVerify(ExpectCertificateVerify& st, ByteView body, ByteView whole);
  Status onFinished(ExpectFinished& st, ByteView body, ByteView whole);
  Status onPostHandshake(Connected& st, std::uint8_t type, ByteView body);

  // TLS 1.2 (handshake12.cpp).
  Status onServerHello12(ExpectServerHello& st, ByteView random, std::uint16_t suiteId, ByteReader& extBlock,
                         ByteView whole);
  Status onCertificate12(ExpectCertificate12& st, ByteView body, ByteView whole);
  Status onServerKeyExchange12(ExpectServerKeyExchange12& st, ByteView body, ByteView whole);
  Status onCertificateRequest12(ExpectServerHelloDone12& st, ByteView body, ByteView whole);
  Status onServerHelloDone12(ExpectServerHelloDone12& st, ByteView body, ByteView whole);
  Status onChangeCipherSpec12(ExpectChangeCipherSpec12& st);
  Status onFinished12(ExpectFinished12& st, ByteView body, ByteView whole);
  Status handleMessage12(std::uint8_t type, ByteView body, ByteView whole);
  Status handleRecord12(std::uint8_t type, std::span<std::uint8_t> record);
  bool tls12() const { return version_ == 0x0303; }

  // Writes records of `type` with `data`, sealed when a write key is set.
  void writeRecord(std::uint8_t type, ByteView data, std::uint16_t legacyVersion = 0x0303);
  // Writes one record with the next bytes of `src`, at most `limit` of them; returns how many.
  std::size_t writeOneRecord(std::uint8_t type, GatherCursor& src, std::size_t limit,
                             std::uint16_t legacyVersion);
  void writeChangeCipherSpec();
  void failSealing(std::size_t recordStart);
  std::size_t hashLen() const { return suite_->hashBytes; }
  std::span<std::uint8_t> secretSpan(std::array<std::uint8_t, kMaxHashBytes>& a) const {
    return {a.data(), hashLen()};
  }

  ClientSettings settings_;
  std::unique_ptr<HelloBuilder> builder_;
  RandomSource& random_;
  State state_;
  TranscriptHash transcript_;
  const SuiteInfo* suite_ = nullptr;  // TLS 1.3
  std::uint16_t suiteId_ = 0;
  std::uint16_t version_ = 0;  // set by the ServerHello
  RecordCipher readCipher_;
  RecordCipher writeCipher_;
  tls12::RecordProtection read12_;
  tls12::RecordProtection write12_;
  bool extendedMasterSecret_ = false;
  int warningAlerts_ = 0;  // TLS 1.2 warning alerts in a row
  std::uint16_t group_ = 0;
  bool retried_ = false;
  std::uint16_t certCompression_ = 0;
  std::uint16_t alpsCodepoint_ = 0;
  bool ccsSent_ = false;
  bool peerClosed_ = false;
  bool closeSent_ = false;
  std::size_t maxSendFragment_ = kMaxPlaintext;
  std::string alpn_;
  std::optional<Error> error_;

  // Received bytes: [plainPos_, plainPos_+plainLen_) is delivered plaintext, [begin_, end_) is
  // not processed yet.
  // Room for two records at first; a connection whose reads fill it gets room for eight.
  static constexpr std::size_t kInputCapacity = 2 * (kRecordHeader + kMaxCiphertext);
  static constexpr std::size_t kMaxInputCapacity = 8 * (kRecordHeader + kMaxCiphertext);
  std::unique_ptr<std::uint8_t[]> in_;
  std::size_t inputCapacity_ = kInputCapacity;
  std::size_t spaceGiven_ = 0;  // the size of the last inputSpace()
  bool spaceFilled_ = false;    // the last commitInput used all of it
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t plainPos_ = 0;
  std::size_t plainLen_ = 0;
  std::span<std::uint8_t> direct_;  // see directPlaintext
  std::size_t directUsed_ = 0;
  Bytes handshakeBuf_;
  ScratchBytes out_;
};

}  // namespace vestral::tls
