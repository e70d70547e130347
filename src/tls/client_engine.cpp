/*
 * Runs the client side of TLS 1.2 and 1.3 without doing any I/O itself. The caller calls start(),
 * then repeatedly takes the bytes to send with takeOutput, hands received bytes in through
 * inputSpace and commitInput (or feed), and reads application data with readPlaintext or writes it
 * with send. Received bytes stay in one buffer, in_, where begin_ and end_ bound the unparsed
 * records; process() cuts whole records and passes each to the version's handler, and decrypted
 * application data is left in place, marked by plainPos_ and plainLen_. state_ records the
 * handshake stage; once error_ is set, every call returns it.
 */
#include "tls/client_engine.hpp"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include "tls/cert_verify.hpp"
#include "tls/engine_detail.hpp"

namespace vestral::tls {

using namespace engine_detail;

namespace {

// Warning alerts in a row a TLS 1.2 server may send before we stop listening.
constexpr int kMaxWarningAlerts = 4;

}  // namespace

// Unknown descriptions are shown as "alert N".
std::string alertName(std::uint8_t d) {
  switch (d) {
    case 0: return "close notify";
    case 10: return "unexpected message";
    case 20: return "bad record MAC";
    case 21: return "decryption failed";
    case 22: return "record overflow";
    case 40: return "handshake failure";
    case 42: return "bad certificate";
    case 43: return "unsupported certificate";
    case 44: return "revoked certificate";
    case 45: return "expired certificate";
    case 46: return "unknown certificate";
    case 47: return "illegal parameter";
    case 48: return "unknown certificate authority";
    case 49: return "access denied";
    case 50: return "error decoding message";
    case 51: return "error decrypting message";
    case 70: return "protocol version not supported";
    case 71: return "insufficient security level";
    case 80: return "internal error";
    case 86: return "inappropriate fallback";
    case 90: return "user canceled";
    case 100: return "no renegotiation";
    case 109: return "missing extension";
    case 110: return "unsupported extension";
    case 112: return "unrecognized name";
    case 116: return "certificate required";
    case 120: return "no application protocol";
    default: return fmt::format("alert {}", d);
  }
}

ClientEngine::ClientEngine(ClientSettings settings, std::unique_ptr<HelloBuilder> builder, RandomSource& random)
    : settings_(std::move(settings)), builder_(std::move(builder)), random_(random) {
  // Room for one whole record beside a delivered one, so reading never has to grow it.
  in_.reset(new std::uint8_t[inputCapacity_]);
  // Output space for one largest record is reserved up front.
  out_.reserve(kRecordHeader + kMaxCiphertext);
}

ClientEngine::~ClientEngine() = default;

bool ClientEngine::handshakeComplete() const {
  return std::holds_alternative<Connected>(state_) || std::holds_alternative<Connected12>(state_);
}

// The first error wins: a later failure returns it unchanged and sends no second alert.
Status ClientEngine::fail(Alert alert, std::string text) {
  if (error_) return unexpected(*error_);
  error_ = Error("tls: " + text);
  if (!closeSent_) {
    // Level 2 marks the alert fatal; writeRecord seals it with whatever write keys are in use.
    const std::uint8_t body[2] = {2, static_cast<std::uint8_t>(alert)};
    writeRecord(kAlertRecord, body);
    closeSent_ = true;
  }
  state_ = Failed{};
  return unexpected(*error_);
}

Status ClientEngine::failWith(Alert alert, Error cause, std::string_view step) {
  return fail(alert, fmt::format("{}: {}", step, cause.message()));
}

Status ClientEngine::start() {
  auto* st = std::get_if<ExpectServerHello>(&state_);
  // start() runs once: the state must still expect a ServerHello and the legacy session id, filled
  // below, must still be empty.
  if (!st || !st->inputs.sessionId.empty()) return unexpected(Error("tls: handshake already started"));
  // Unless verification is switched off, a verifier and a clock are required before any byte goes
  // out.
  if (!settings_.insecure && (!settings_.verifier || !settings_.clock)) {
    return fail(Alert::kInternalError, "no certificate verifier or clock to check the server with");
  }
  // Each share's private half stays in the state until the ServerHello names the group it chose.
  auto shares = makeKeyShares(builder_->keyShareGroups(), random_, builder_->reusesX25519Key());
  if (!shares) return fail(Alert::kInternalError, shares.error().message());
  for (auto& share : *shares) {
    st->inputs.keyShares.push_back(KeyShare{share->group(), share->publicShare()});
    st->shares.push_back(std::move(share));
  }
  st->inputs.serverName = settings_.serverName;
  st->inputs.alpn = settings_.alpn;
  fillRandomOrAbort(random_, st->inputs.random);
  st->inputs.sessionId.resize(32);
  fillRandomOrAbort(random_, st->inputs.sessionId);
  auto hello = builder_->build(st->inputs);
  if (!hello) return failWith(Alert::kInternalError, hello.error(), "build ClientHello");
  // The exact bytes sent go into the transcript before they are written.
  transcript_.add(*hello);
  // The first flight carries the record version 0x0301, as browsers send it.
  writeRecord(kHandshakeRecord, *hello, 0x0301);
  return {};
}

void ClientEngine::writeRecord(std::uint8_t type, ByteView data, std::uint16_t legacyVersion) {
  const ByteView one[1] = {data};
  GatherCursor src(one);
  // The do-while writes one record even for empty data, as a zero-length record.
  do {
    writeOneRecord(type, src, src.remaining(), legacyVersion);
  } while (src.remaining() > 0 && !error_);
}

std::size_t ClientEngine::writeOneRecord(std::uint8_t type, GatherCursor& src, std::size_t limit,
                                         std::uint16_t legacyVersion) {
  // Each record carries at most maxSendFragment_ bytes and no more than the caller's limit.
  const std::size_t n = std::min({src.remaining(), maxSendFragment_, limit});
  const std::size_t at = out_.size();
  if (write12_.active()) {
    const std::size_t len = write12_.overhead() + n;
    // A TLS 1.2 protected record keeps its real type in the header, and its length covers the
    // protection overhead plus the plaintext.
    const std::uint8_t header[5] = {type, 3, 3, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
    out_.insert(out_.end(), header, header + 5);
    // The space holds prefixBytes ahead of the plaintext and the tag after it, so sealing works in
    // place.
    out_.resize(out_.size() + write12_.prefixBytes() + n + tls12::RecordProtection::kTagBytes);
    src.copyTo(std::span(out_.data() + at + kRecordHeader + write12_.prefixBytes(), n));
    if (!write12_.seal(std::span(out_.data() + at, kRecordHeader + len))) failSealing(at);
  } else if (writeCipher_.active()) {
    // In TLS 1.3 the inner plaintext has one extra byte for the real content type, and the outer
    // type is always application data: 100 bytes of data give a length of 101 plus the tag.
    const std::size_t len = n + 1 + RecordCipher::kTagBytes;
    const std::uint8_t header[5] = {kApplicationData, 3, 3, static_cast<std::uint8_t>(len >> 8),
                                    static_cast<std::uint8_t>(len)};
    out_.insert(out_.end(), header, header + 5);
    out_.resize(out_.size() + len);
    std::uint8_t* rec = out_.data() + at;
    if (!writeCipher_.sealFrom(ByteView(rec, 5), src, n, type, std::span(rec + 5, n + 1),
                               std::span<std::uint8_t, RecordCipher::kTagBytes>(rec + 5 + n + 1,
                                                                                RecordCipher::kTagBytes))) {
      failSealing(at);
    }
  } else {
    // Only unprotected records use legacyVersion, so the ClientHello can go out with 0x0301.
    const std::uint8_t header[5] = {type, static_cast<std::uint8_t>(legacyVersion >> 8),
                                    static_cast<std::uint8_t>(legacyVersion), static_cast<std::uint8_t>(n >> 8),
                                    static_cast<std::uint8_t>(n)};
    out_.insert(out_.end(), header, header + 5);
    out_.resize(out_.size() + n);
    src.copyTo(std::span(out_.data() + at + kRecordHeader, n));
  }
  return n;
}

// Only a broken crypto library gets here; the record must not go out half-sealed.
void ClientEngine::failSealing(std::size_t recordStart) {
  out_.resize(recordStart);
  error_ = Error("tls: sealing a record failed");
  state_ = Failed{};
}

void ClientEngine::writeChangeCipherSpec() {
  // Middlebox compatibility: one plaintext ChangeCipherSpec, whatever keys are in use.
  const std::uint8_t record[6] = {kChangeCipherSpec, 3, 3, 0, 1, 1};
  out_.insert(out_.end(), record, record + 6);
  ccsSent_ = true;
}

void ClientEngine::takeOutput(ScratchBytes& into) {
  into.clear();
  // The swap hands over the buffer without copying, and the caller's cleared buffer, with its
  // capacity, becomes out_.
  std::swap(into, out_);
}

void ClientEngine::takeOutput(Bytes& into) {
  into.assign(out_.begin(), out_.end());
  out_.clear();
}

std::span<std::uint8_t> ClientEngine::inputSpace() {
  // keep is the first byte still needed: the unread plaintext if there is any, otherwise the first
  // unparsed record. Unread plaintext always lies before begin_, since it came from an earlier
  // record.
  const std::size_t keep = plainLen_ > 0 ? plainPos_ : begin_;
  // The buffer grows once, to its largest size, after a read filled all the space it was offered.
  const bool grow = spaceFilled_ && inputCapacity_ < kMaxInputCapacity;
  // Otherwise bytes are moved down only when something can be dropped and less than a whole
  // record's room is left after end_.
  if (grow || (keep > 0 && inputCapacity_ - end_ < kRecordHeader + kMaxCiphertext)) {
    if (grow) {
      // Reads fill the buffer: a busy connection reads several records per system call.
      std::unique_ptr<std::uint8_t[]> larger(new std::uint8_t[kMaxInputCapacity]);
      std::memcpy(larger.get(), in_.get() + keep, end_ - keep);
      in_ = std::move(larger);
      inputCapacity_ = kMaxInputCapacity;
    } else {
      std::memmove(in_.get(), in_.get() + keep, end_ - keep);
    }
    // Every offset moves down by the bytes dropped ahead of keep.
    if (plainLen_ > 0) plainPos_ -= keep;
    begin_ -= keep;
    end_ -= keep;
  }
  // The size offered is kept so that commitInput can tell whether the read filled it.
  spaceGiven_ = inputCapacity_ - end_;
  return std::span(in_.get() + end_, spaceGiven_);
}

Status ClientEngine::commitInput(std::size_t n) {
  spaceFilled_ = n > 0 && n == spaceGiven_;
  end_ += n;
  // After a failure the bytes are still counted but nothing more is processed.
  if (error_) return unexpected(*error_);
  return process();
}

Status ClientEngine::feed(ByteView data) {
  while (!data.empty()) {
    auto space = inputSpace();
    // Space runs out while unread plaintext pins the buffer, since processing stops until it is
    // read.
    if (space.empty()) return unexpected(Error("tls: input buffer full; read the plaintext first"));
    const std::size_t n = std::min(space.size(), data.size());
    std::memcpy(space.data(), data.data(), n);
    data = data.subspan(n);
    if (auto s = commitInput(n); !s) return s;
  }
  return {};
}

std::size_t ClientEngine::readPlaintext(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), plainLen_);
  std::memcpy(out.data(), in_.get() + plainPos_, n);
  plainPos_ += n;
  plainLen_ -= n;
  // Reading the last plaintext byte resumes processing of buffered records; any error is kept in
  // error_ and returned by the next call.
  if (plainLen_ == 0 && !error_) (void)process();
  return n;
}

Status ClientEngine::process() {
  // The loop stops once plaintext is delivered, so its bytes in in_ are not moved or overwritten,
  // and on an error or after close_notify.
  while (!error_ && plainLen_ == 0 && !peerClosed_) {
    const std::size_t avail = end_ - begin_;
    if (avail < kRecordHeader) break;
    const std::uint8_t* h = in_.get() + begin_;
    const std::uint8_t type = h[0];
    const std::size_t len = (std::size_t{h[3]} << 8) | h[4];
    // Before the ServerHello a wrong type or major version usually means a server that is not
    // speaking TLS, so the message says that.
    if (type < kChangeCipherSpec || type > kApplicationData || h[1] != 3) {
      return fail(Alert::kUnexpectedMessage,
                  std::get_if<ExpectServerHello>(&state_) ? "server response does not look like TLS"
                                                          : fmt::format("unexpected record type {}", type));
    }
    if (len > kMaxCiphertext) return fail(Alert::kRecordOverflow, "record too large");
    // An incomplete record waits for more input.
    if (avail < kRecordHeader + len) break;
    const std::size_t at = begin_;
    // begin_ moves past the record before it is handled, so a failing record is never handled
    // twice; the span is writable so that decryption can work in place.
    begin_ += kRecordHeader + len;
    if (auto s = handleRecord(type, std::span(in_.get() + at, kRecordHeader + len)); !s) return s;
  }
  if (error_) return unexpected(*error_);
  return {};
}

Status ClientEngine::handleRecord(std::uint8_t type, std::span<std::uint8_t> record) {
  return tls12() ? handleRecord12(type, record) : handleRecord13(type, record);
}

// A record's plaintext, whichever version protected it.
Status ClientEngine::dispatchPlaintext(std::uint8_t type, std::span<std::uint8_t> payload) {
  switch (type) {
    case kHandshakeRecord:
      // An empty handshake record is refused.
      if (payload.empty()) return fail(Alert::kUnexpectedMessage, "empty handshake record");
      return handleHandshakeBytes(payload);
    case kAlertRecord:
      // An alert may not arrive between the fragments of one handshake message.
      if (!handshakeBuf_.empty()) return fail(Alert::kUnexpectedMessage, "alert inside a handshake message");
      return handleAlert(payload);
    case kApplicationData:
      if (!handshakeComplete()) return fail(Alert::kUnexpectedMessage, "application data before the handshake");
      if (!handshakeBuf_.empty()) return fail(Alert::kUnexpectedMessage, "application data inside a handshake message");
      // The plaintext stays in in_; only its offset from the buffer start and its length are kept.
      plainPos_ = static_cast<std::size_t>(payload.data() - in_.get());
      plainLen_ = payload.size();
      return {};
    default:
      return fail(Alert::kUnexpectedMessage, fmt::format("unexpected record type {}", type));
  }
}

Status ClientEngine::handleAlert(ByteView body) {
  if (body.size() != 2) return fail(Alert::kDecodeError, "malformed alert");
  const std::uint8_t description = body[1];
  if (description == static_cast<std::uint8_t>(Alert::kCloseNotify)) {
    peerClosed_ = true;
    return {};
  }
  // user_canceled (90) is ignored; the connection ends on the close_notify that follows it.
  if (description == 90) return {};  // user_canceled is followed by close_notify
  // Only TLS 1.2 warning-level alerts are tolerated; warningAlerts_ is only ever incremented here,
  // so the fifth such warning fails the connection.
  if (tls12() && body[0] == 1) {
    // TLS 1.2 warnings (unrecognized_name, no_renegotiation, ...) do not end the connection.
    if (++warningAlerts_ > kMaxWarningAlerts) return fail(Alert::kUnexpectedMessage, "too many warning alerts");
    return {};
  }
  error_ = Error("tls: server sent alert: " + alertName(description));
  // No alert of our own follows the server's fatal one.
  closeSent_ = true;  // a fatal alert ends the connection without our own alert
  state_ = Failed{};
  return unexpected(*error_);
}

Status ClientEngine::handleHandshakeBytes(ByteView data) {
  // Handshake messages may span records or share one, so bytes are gathered here until whole
  // messages can be cut out.
  handshakeBuf_.insert(handshakeBuf_.end(), data.begin(), data.end());
  std::size_t pos = 0;
  Status result;
  while (result && handshakeBuf_.size() - pos >= 4) {
    const std::uint8_t* m = handshakeBuf_.data() + pos;
    // Each message starts with a one-byte type and a 24-bit length.
    const std::size_t len = (std::size_t{m[1]} << 16) | (std::size_t{m[2]} << 8) | m[3];
    if (len > kMaxHandshakeMessage) {
      result = fail(Alert::kIllegalParameter, "handshake message too large");
      break;
    }
    // An incomplete message stays buffered for the next record.
    if (handshakeBuf_.size() - pos < 4 + len) break;
    const std::uint8_t msgType = m[0];
    // `whole` includes the four-byte header, which the transcript needs.
    result = handleMessage(msgType, ByteView(m + 4, len), ByteView(m, 4 + len));
    pos += 4 + len;
    // Messages that change the read keys must end their record.
    // TLS 1.2 changes keys with ChangeCipherSpec records instead.
    const bool keysChanged =
        !tls12() && ((msgType == kServerHello && !std::holds_alternative<ExpectServerHello>(state_)) ||
                     msgType == kFinished || msgType == kKeyUpdate);
    if (result && keysChanged && pos != handshakeBuf_.size()) {
      result = fail(Alert::kUnexpectedMessage, "handshake data after a key change in the same record");
    }
  }
  // After a failure the buffered bytes are dropped.
  if (!result) {
    handshakeBuf_.clear();
    return result;
  }
  // Only the messages handled are erased; a partial message stays at the front.
  handshakeBuf_.erase(handshakeBuf_.begin(), handshakeBuf_.begin() + static_cast<std::ptrdiff_t>(pos));
  return {};
}

Status ClientEngine::handleMessage(std::uint8_t type, ByteView body, ByteView whole) {
  if (auto* st = std::get_if<ExpectServerHello>(&state_)) {
    if (type != kServerHello) {
      return fail(Alert::kUnexpectedMessage, fmt::format("unexpected handshake message of type {}", type));
    }
    return onServerHello(*st, body, whole);
  }
  // Messages arriving after a failure return the stored error instead of being handled.
  if (std::holds_alternative<Failed>(state_)) return unexpected(error_ ? *error_ : Error("tls: connection failed"));
  return tls12() ? handleMessage12(type, body, whole) : handleMessage13(type, body, whole);
}

Status ClientEngine::onServerHello(ExpectServerHello& st, ByteView body, ByteView whole) {
  const HelloOffer& offer = builder_->offer();
  ByteReader r(body);
  std::uint16_t legacyVersion = 0, suiteId = 0;
  ByteView random;
  ByteReader sessionId, extBlock;
  std::uint8_t compression = 0;
  // The fixed part is version, random, session id, suite and compression method, in that order.
  if (!r.u16(legacyVersion) || !r.bytes(32, random) || !r.prefixed8(sessionId) || !r.u16(suiteId) ||
      !r.u8(compression)) {
    return fail(Alert::kDecodeError, "malformed ServerHello");
  }
  // Extensions are optional, but when present their block must fill the rest of the message.
  if (!r.empty() && (!r.prefixed16(extBlock) || !r.empty())) return fail(Alert::kDecodeError, "malformed ServerHello");
  std::vector<Extension> exts;
  if (!parseExtensions(extBlock, exts)) return fail(Alert::kDecodeError, "malformed ServerHello extensions");

  std::optional<std::uint16_t> selectedVersion;
  // If more than one supported_versions extension reaches this loop, the last one decides.
  for (const auto& e : exts) {
    if (e.type != kExtSupportedVersions) continue;
    ByteReader v(e.body);
    std::uint16_t x = 0;
    if (!v.u16(x) || !v.empty()) return fail(Alert::kDecodeError, "malformed supported_versions");
    selectedVersion = x;
  }
  if (!selectedVersion) {
    // Without supported_versions the server negotiated TLS 1.2 or older.
    if (legacyVersion == 0x0303 && contains(offer.versions, std::uint16_t{0x0303})) {
      if (compression != 0) return fail(Alert::kIllegalParameter, "server selected a compression method");
      return onServerHello12(st, random, suiteId, extBlock, whole);
    }
    return fail(Alert::kProtocolVersion, fmt::format("server selected unsupported protocol version 0x{:04x}",
                                                     legacyVersion));
  }
  // Only TLS 1.3 uses supported_versions, so naming 0x0303 there is illegal.
  if (*selectedVersion == 0x0303) {
    return fail(Alert::kIllegalParameter, "server selected TLS 1.2 in supported_versions, which only TLS 1.3 uses");
  }
  if (*selectedVersion != 0x0304 || !contains(offer.versions, *selectedVersion)) {
    return fail(Alert::kIllegalParameter,
                fmt::format("server selected protocol version 0x{:04x}, which the hello did not offer", *selectedVersion));
  }
  return onServerHello13(st, ServerHelloView{legacyVersion, random, sessionId.rest(), suiteId, compression, exts}, whole);
}

Status ClientEngine::takeAlpn(ByteView body) {
  ByteReader x(body), list, name;
  // The body must hold a 16-bit list with exactly one non-empty, 8-bit-length-prefixed name.
  if (!x.prefixed16(list) || !x.empty() || !list.prefixed8(name) || !list.empty() || name.empty()) {
    return fail(Alert::kDecodeError, "malformed ALPN extension");
  }
  std::string proto(asText(name.rest()));
  if (!contains(builder_->offer().alpn, proto)) {
    return fail(Alert::kIllegalParameter, fmt::format("server selected ALPN protocol {:?} that was not offered", proto));
  }
  alpn_ = std::move(proto);
  return {};
}

Status ClientEngine::loadServerChain(std::span<const ByteView> ders, X509Ptr& leaf) {
  if (ders.empty()) return fail(Alert::kDecodeError, "server sent no certificate");
  if (settings_.insecure) {
    // Only the leaf's key matters now, for the handshake signature; the chain is still parsed
    // whole so that a malformed one fails either way.
    auto chain = parseCertificates(ders);
    if (!chain) return fail(Alert::kBadCertificate, chain.error().message());
    leaf = std::move(chain->front());
    return {};
  }
  // The verifier checks the chain for serverName at the time the clock reports and returns the
  // leaf.
  auto verified = settings_.verifier->verify(ders, settings_.serverName, settings_.clock());
  if (!verified) return failWith(Alert::kBadCertificate, verified.error(), "failed to verify certificate");
  leaf = std::move(*verified);
  return {};
}

Status ClientEngine::send(ByteView data) {
  const ByteView one[1] = {data};
  GatherCursor src(one);
  return send(src, src.remaining());
}

Status ClientEngine::send(GatherCursor& src, std::size_t maxBytes) {
  if (error_) return unexpected(*error_);
  // Nothing is sent after our own close_notify.
  if (closeSent_) return unexpected(Error::closed("tls: close_notify already sent"));
  if (!handshakeComplete()) return unexpected(Error("tls: handshake not complete"));
  std::size_t left = std::min(maxBytes, src.remaining());
  // Room for all the records at once, so the buffer grows once rather than record by record.
  const std::size_t records = (left + maxSendFragment_ - 1) / maxSendFragment_;
  // Each record adds its header, the TLS 1.3 type byte, the tag and 8 bytes more, whichever
  // version is in use.
  out_.reserve(out_.size() + left + records * (kRecordHeader + 1 + RecordCipher::kTagBytes + 8));
  while (left > 0 && !error_) left -= writeOneRecord(kApplicationData, src, left, 0x0303);
  if (error_) return unexpected(*error_);
  return {};
}

Status ClientEngine::sendCloseNotify() {
  if (closeSent_) return {};
  // close_notify is sent at warning level 1.
  const std::uint8_t body[2] = {1, 0};
  writeRecord(kAlertRecord, body);
  closeSent_ = true;
  return {};
}

}  // namespace vestral::tls
