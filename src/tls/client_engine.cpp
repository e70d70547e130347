#include "tls/client_engine.hpp"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include "tls/cert_verify.hpp"

namespace vestral::tls {
namespace {

constexpr std::uint8_t kChangeCipherSpec = 20;
constexpr std::uint8_t kAlertRecord = 21;
constexpr std::uint8_t kHandshakeRecord = 22;
constexpr std::uint8_t kApplicationData = 23;

constexpr std::uint8_t kHelloRequest = 0;
constexpr std::uint8_t kServerHello = 2;
constexpr std::uint8_t kNewSessionTicket = 4;
constexpr std::uint8_t kEncryptedExtensions = 8;
constexpr std::uint8_t kCertificate = 11;
constexpr std::uint8_t kServerKeyExchange = 12;
constexpr std::uint8_t kCertificateRequest = 13;
constexpr std::uint8_t kServerHelloDone = 14;
constexpr std::uint8_t kCertificateVerify = 15;
constexpr std::uint8_t kClientKeyExchange = 16;
constexpr std::uint8_t kFinished = 20;
constexpr std::uint8_t kCertificateStatus = 22;
constexpr std::uint8_t kKeyUpdate = 24;
constexpr std::uint8_t kCompressedCertificate = 25;

constexpr std::uint16_t kExtServerName = 0;
constexpr std::uint16_t kExtStatusRequest = 5;
constexpr std::uint16_t kExtSupportedGroups = 10;
constexpr std::uint16_t kExtEcPointFormats = 11;
constexpr std::uint16_t kExtAlpn = 16;
constexpr std::uint16_t kExtSct = 18;
constexpr std::uint16_t kExtExtendedMasterSecret = 23;
constexpr std::uint16_t kExtRecordSizeLimit = 28;
constexpr std::uint16_t kExtSessionTicket = 35;
constexpr std::uint16_t kExtPreSharedKey = 41;
constexpr std::uint16_t kExtSupportedVersions = 43;
constexpr std::uint16_t kExtCookie = 44;
constexpr std::uint16_t kExtKeyShare = 51;
constexpr std::uint16_t kExtAlpsOld = 0x4469;
constexpr std::uint16_t kExtAlpsNew = 0x44cd;
constexpr std::uint16_t kExtEch = 0xfe0d;
constexpr std::uint16_t kExtRenegotiationInfo = 0xff01;

constexpr std::size_t kMaxHandshakeMessage = 1 << 18;

// The end of the server random of a server able to do TLS 1.3 that negotiated TLS 1.2.
constexpr std::uint8_t kDowngradeTls12[8] = {0x44, 0x4f, 0x57, 0x4e, 0x47, 0x52, 0x44, 0x01};
// Warning alerts in a row a TLS 1.2 server may send before we stop listening.
constexpr int kMaxWarningAlerts = 4;

constexpr std::uint8_t kRetryRandom[32] = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

template <typename T>
bool contains(const std::vector<T>& v, const T& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

struct Extension {
  std::uint16_t type;
  ByteView body;
};

// Splits an extension block; false on malformed input or a repeated type.
bool parseExtensions(ByteReader r, std::vector<Extension>& out) {
  while (!r.empty()) {
    std::uint16_t type = 0;
    ByteReader body;
    if (!r.u16(type) || !r.prefixed16(body)) return false;
    for (const auto& e : out) {
      if (e.type == type) return false;
    }
    out.push_back({type, body.rest()});
  }
  return true;
}

void emptyHash(const EVP_MD* md, std::span<std::uint8_t, kMaxHashBytes> out) {
  unsigned int n = 0;
  EVP_Digest(nullptr, 0, out.data(), &n, md, nullptr);
}

Bytes handshakeMessage(std::uint8_t type, ByteView body) {
  Bytes msg;
  ByteWriter w(msg);
  w.u8(type);
  w.prefixed24([&](ByteWriter& b) { b.bytes(body); });
  return msg;
}

}  // namespace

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

ClientEngine::ClientEngine(ClientSettings settings, std::unique_ptr<HelloBuilder> builder, Random& random)
    : settings_(std::move(settings)), builder_(std::move(builder)), random_(random) {
  // Room for one whole record beside a delivered one, so reading never has to grow it.
  in_.reset(new std::uint8_t[kInputCapacity]);
  out_.reserve(kRecordHeader + kMaxCiphertext);
}

ClientEngine::~ClientEngine() = default;

namespace engine_state {
MasterSecret12::~MasterSecret12() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
SecretBytes::~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
}  // namespace engine_state

bool ClientEngine::handshakeComplete() const {
  return std::holds_alternative<Connected>(state_) || std::holds_alternative<Connected12>(state_);
}

Status ClientEngine::fail(Alert alert, std::string text) {
  if (error_) return unexpected(*error_);
  error_ = Error("tls: " + text);
  if (!closeSent_) {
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
  if (!st || !st->inputs.sessionId.empty()) return unexpected(Error("tls: handshake already started"));
  for (std::uint16_t group : builder_->keyShareGroups()) {
    auto share = makeKeyShare(group, random_);
    if (!share) return fail(Alert::kInternalError, share.error().message());
    st->inputs.keyShares.push_back(KeyShare{group, (*share)->publicShare()});
    st->shares.push_back(std::move(*share));
  }
  st->inputs.serverName = settings_.serverName;
  st->inputs.alpn = settings_.alpn;
  random_.fill(st->inputs.random);
  st->inputs.sessionId.resize(32);
  random_.fill(st->inputs.sessionId);
  auto hello = builder_->build(st->inputs);
  if (!hello) return failWith(Alert::kInternalError, hello.error(), "build ClientHello");
  transcript_.add(*hello);
  // The first flight carries the record version 0x0301, as browsers send it.
  writeRecord(kHandshakeRecord, *hello, 0x0301);
  return {};
}

void ClientEngine::writeRecord(std::uint8_t type, ByteView data, std::uint16_t legacyVersion) {
  do {
    const std::size_t n = std::min(data.size(), maxSendFragment_);
    const ByteView chunk = data.first(n);
    data = data.subspan(n);
    const std::size_t at = out_.size();
    if (write12_.active()) {
      const std::size_t len = write12_.overhead() + n;
      const std::uint8_t header[5] = {type, 3, 3, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
      out_.insert(out_.end(), header, header + 5);
      out_.resize(out_.size() + write12_.prefixBytes());
      out_.insert(out_.end(), chunk.begin(), chunk.end());
      out_.resize(out_.size() + tls12::RecordProtection::kTagBytes);
      write12_.seal(std::span(out_.data() + at, kRecordHeader + len));
    } else if (writeCipher_.active()) {
      const std::size_t len = n + 1 + RecordCipher::kTagBytes;
      const std::uint8_t header[5] = {kApplicationData, 3, 3, static_cast<std::uint8_t>(len >> 8),
                                      static_cast<std::uint8_t>(len)};
      out_.insert(out_.end(), header, header + 5);
      out_.insert(out_.end(), chunk.begin(), chunk.end());
      out_.push_back(type);
      out_.resize(out_.size() + RecordCipher::kTagBytes);
      std::uint8_t* rec = out_.data() + at;
      writeCipher_.seal(ByteView(rec, 5), std::span(rec + 5, n + 1),
                        std::span<std::uint8_t, RecordCipher::kTagBytes>(rec + 5 + n + 1, RecordCipher::kTagBytes));
    } else {
      const std::uint8_t header[5] = {type, static_cast<std::uint8_t>(legacyVersion >> 8),
                                      static_cast<std::uint8_t>(legacyVersion), static_cast<std::uint8_t>(n >> 8),
                                      static_cast<std::uint8_t>(n)};
      out_.insert(out_.end(), header, header + 5);
      out_.insert(out_.end(), chunk.begin(), chunk.end());
    }
  } while (!data.empty());
}

void ClientEngine::writeChangeCipherSpec() {
  // Middlebox compatibility: one plaintext ChangeCipherSpec, whatever keys are in use.
  const std::uint8_t record[6] = {kChangeCipherSpec, 3, 3, 0, 1, 1};
  out_.insert(out_.end(), record, record + 6);
  ccsSent_ = true;
}

void ClientEngine::takeOutput(Bytes& into) {
  into.clear();
  std::swap(into, out_);
}

std::span<std::uint8_t> ClientEngine::inputSpace() {
  const std::size_t keep = plainLen_ > 0 ? plainPos_ : begin_;
  if (keep > 0 && kInputCapacity - end_ < kRecordHeader + kMaxCiphertext) {
    std::memmove(in_.get(), in_.get() + keep, end_ - keep);
    if (plainLen_ > 0) plainPos_ -= keep;
    begin_ -= keep;
    end_ -= keep;
  }
  return std::span(in_.get() + end_, kInputCapacity - end_);
}

Status ClientEngine::commitInput(std::size_t n) {
  end_ += n;
  if (error_) return unexpected(*error_);
  return process();
}

Status ClientEngine::feed(ByteView data) {
  while (!data.empty()) {
    auto space = inputSpace();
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
  if (plainLen_ == 0 && !error_) (void)process();
  return n;
}

Status ClientEngine::process() {
  while (!error_ && plainLen_ == 0 && !peerClosed_) {
    const std::size_t avail = end_ - begin_;
    if (avail < kRecordHeader) break;
    const std::uint8_t* h = in_.get() + begin_;
    const std::uint8_t type = h[0];
    const std::size_t len = (std::size_t{h[3]} << 8) | h[4];
    if (type < kChangeCipherSpec || type > kApplicationData || h[1] != 3) {
      return fail(Alert::kUnexpectedMessage,
                  std::get_if<ExpectServerHello>(&state_) ? "server response does not look like TLS"
                                                          : fmt::format("unexpected record type {}", type));
    }
    if (len > kMaxCiphertext) return fail(Alert::kRecordOverflow, "record too large");
    if (avail < kRecordHeader + len) break;
    const std::size_t at = begin_;
    begin_ += kRecordHeader + len;
    if (auto s = handleRecord(type, std::span(in_.get() + at, kRecordHeader + len)); !s) return s;
  }
  if (error_) return unexpected(*error_);
  return {};
}

Status ClientEngine::handleRecord12(std::uint8_t type, std::span<std::uint8_t> record) {
  if (type == kChangeCipherSpec) {
    auto* st = std::get_if<ExpectChangeCipherSpec12>(&state_);
    if (!st || record.size() != kRecordHeader + 1 || record[kRecordHeader] != 1) {
      return fail(Alert::kUnexpectedMessage, "unexpected ChangeCipherSpec");
    }
    if (!handshakeBuf_.empty()) return fail(Alert::kUnexpectedMessage, "ChangeCipherSpec inside a handshake message");
    return onChangeCipherSpec12(*st);
  }
  std::span<std::uint8_t> payload = record.subspan(kRecordHeader);
  if (read12_.active()) {
    if (record.size() < kRecordHeader + read12_.overhead()) return fail(Alert::kDecodeError, "encrypted record too short");
    auto plain = read12_.open(record);
    if (!plain) return fail(Alert::kBadRecordMac, "record authentication failed");
    payload = *plain;
  }
  if (payload.size() > kMaxPlaintext) return fail(Alert::kRecordOverflow, "record too large");
  if (type != kAlertRecord) warningAlerts_ = 0;
  return dispatchPlaintext(type, payload);
}

Status ClientEngine::handleRecord(std::uint8_t type, std::span<std::uint8_t> record) {
  if (tls12()) return handleRecord12(type, record);
  const ByteView header = record.first(kRecordHeader);
  std::span<std::uint8_t> payload = record.subspan(kRecordHeader);

  if (type == kChangeCipherSpec) {
    const bool allowed = !handshakeComplete() && !std::holds_alternative<Failed>(state_);
    if (!allowed || payload.size() != 1 || payload[0] != 1) {
      return fail(Alert::kUnexpectedMessage, "unexpected ChangeCipherSpec");
    }
    return {};
  }
  if (readCipher_.active()) {
    if (type != kApplicationData) return fail(Alert::kUnexpectedMessage, "unencrypted record after key exchange");
    if (payload.size() < RecordCipher::kTagBytes + 1) return fail(Alert::kDecodeError, "encrypted record too short");
    const std::size_t bodyLen = payload.size() - RecordCipher::kTagBytes;
    if (!readCipher_.open(header, payload.first(bodyLen),
                          std::span<const std::uint8_t, RecordCipher::kTagBytes>(payload.data() + bodyLen,
                                                                                  RecordCipher::kTagBytes))) {
      return fail(Alert::kBadRecordMac, "record authentication failed");
    }
    // The inner content type is the last non-zero byte; zeros after it are padding.
    std::size_t n = bodyLen;
    while (n > 0 && payload[n - 1] == 0) --n;
    if (n == 0) return fail(Alert::kUnexpectedMessage, "encrypted record without content type");
    type = payload[n - 1];
    payload = payload.first(n - 1);
    if (payload.size() > kMaxPlaintext) return fail(Alert::kRecordOverflow, "record too large");
  } else if (type == kApplicationData) {
    return fail(Alert::kUnexpectedMessage, "application data before the handshake");
  } else if (payload.size() > kMaxPlaintext) {
    return fail(Alert::kRecordOverflow, "record too large");
  }

  return dispatchPlaintext(type, payload);
}

// A record's plaintext, whichever version protected it.
Status ClientEngine::dispatchPlaintext(std::uint8_t type, std::span<std::uint8_t> payload) {
  switch (type) {
    case kHandshakeRecord:
      if (payload.empty()) return fail(Alert::kUnexpectedMessage, "empty handshake record");
      return handleHandshakeBytes(payload);
    case kAlertRecord:
      if (!handshakeBuf_.empty()) return fail(Alert::kUnexpectedMessage, "alert inside a handshake message");
      return handleAlert(payload);
    case kApplicationData:
      if (!handshakeComplete()) return fail(Alert::kUnexpectedMessage, "application data before the handshake");
      if (!handshakeBuf_.empty()) return fail(Alert::kUnexpectedMessage, "application data inside a handshake message");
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
  if (description == 90) return {};  // user_canceled is followed by close_notify
  if (tls12() && body[0] == 1) {
    // TLS 1.2 warnings (unrecognized_name, no_renegotiation, ...) do not end the connection.
    if (++warningAlerts_ > kMaxWarningAlerts) return fail(Alert::kUnexpectedMessage, "too many warning alerts");
    return {};
  }
  error_ = Error("tls: server sent alert: " + alertName(description));
  closeSent_ = true;  // a fatal alert ends the connection without our own alert
  state_ = Failed{};
  return unexpected(*error_);
}

Status ClientEngine::handleHandshakeBytes(ByteView data) {
  handshakeBuf_.insert(handshakeBuf_.end(), data.begin(), data.end());
  std::size_t pos = 0;
  Status result;
  while (result && handshakeBuf_.size() - pos >= 4) {
    const std::uint8_t* m = handshakeBuf_.data() + pos;
    const std::size_t len = (std::size_t{m[1]} << 16) | (std::size_t{m[2]} << 8) | m[3];
    if (len > kMaxHandshakeMessage) {
      result = fail(Alert::kIllegalParameter, "handshake message too large");
      break;
    }
    if (handshakeBuf_.size() - pos < 4 + len) break;
    const std::uint8_t msgType = m[0];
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
  if (!result) {
    handshakeBuf_.clear();
    return result;
  }
  handshakeBuf_.erase(handshakeBuf_.begin(), handshakeBuf_.begin() + static_cast<std::ptrdiff_t>(pos));
  return {};
}

Status ClientEngine::handleMessage(std::uint8_t type, ByteView body, ByteView whole) {
  auto unexpectedMessage = [&] {
    return fail(Alert::kUnexpectedMessage, fmt::format("unexpected handshake message of type {}", type));
  };
  if (tls12()) return handleMessage12(type, body, whole);
  return std::visit(
      [&](auto& st) -> Status {
        using S = std::decay_t<decltype(st)>;
        if constexpr (std::is_same_v<S, ExpectServerHello>) {
          if (type != kServerHello) return unexpectedMessage();
          return onServerHello(st, body, whole);
        } else if constexpr (std::is_same_v<S, ExpectEncryptedExtensions>) {
          if (type != kEncryptedExtensions) return unexpectedMessage();
          return onEncryptedExtensions(st, body, whole);
        } else if constexpr (std::is_same_v<S, ExpectCertificate>) {
          if (type == kCertificateRequest && st.requestAllowed) return onCertificateRequest(st, body, whole);
          if (type == kCertificate) return onCertificate(st, body, whole, false);
          if (type == kCompressedCertificate && !builder_->offer().certCompression.empty()) {
            return onCertificate(st, body, whole, true);
          }
          return unexpectedMessage();
        } else if constexpr (std::is_same_v<S, ExpectCertificateVerify>) {
          if (type != kCertificateVerify) return unexpectedMessage();
          return onCertificateVerify(st, body, whole);
        } else if constexpr (std::is_same_v<S, ExpectFinished>) {
          if (type != kFinished) return unexpectedMessage();
          return onFinished(st, body, whole);
        } else if constexpr (std::is_same_v<S, Connected>) {
          return onPostHandshake(st, type, body);
        } else {
          return unexpected(error_ ? *error_ : Error("tls: connection failed"));
        }
      },
      state_);
}

Status ClientEngine::onServerHello(ExpectServerHello& st, ByteView body, ByteView whole) {
  const HelloOffer& offer = builder_->offer();
  ByteReader r(body);
  std::uint16_t legacyVersion = 0, suiteId = 0;
  ByteView random;
  ByteReader sessionId, extBlock;
  std::uint8_t compression = 0;
  if (!r.u16(legacyVersion) || !r.bytes(32, random) || !r.prefixed8(sessionId) || !r.u16(suiteId) ||
      !r.u8(compression)) {
    return fail(Alert::kDecodeError, "malformed ServerHello");
  }
  if (!r.empty() && (!r.prefixed16(extBlock) || !r.empty())) return fail(Alert::kDecodeError, "malformed ServerHello");
  std::vector<Extension> exts;
  if (!parseExtensions(extBlock, exts)) return fail(Alert::kDecodeError, "malformed ServerHello extensions");

  std::optional<std::uint16_t> selectedVersion;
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
  if (*selectedVersion == 0x0303) {
    return fail(Alert::kIllegalParameter, "server selected TLS 1.2 in supported_versions, which only TLS 1.3 uses");
  }
  if (*selectedVersion != 0x0304 || !contains(offer.versions, *selectedVersion)) {
    return fail(Alert::kIllegalParameter,
                fmt::format("server selected protocol version 0x{:04x}, which the hello did not offer", *selectedVersion));
  }
  if (legacyVersion != 0x0303) return fail(Alert::kIllegalParameter, "ServerHello has a wrong legacy version");
  if (!std::ranges::equal(sessionId.rest(), st.inputs.sessionId)) {
    return fail(Alert::kIllegalParameter, "server did not echo the session id");
  }
  if (compression != 0) return fail(Alert::kIllegalParameter, "server selected a compression method");
  const SuiteInfo* suite = findSuite(suiteId);
  if (!suite || !contains(offer.cipherSuites, suiteId)) {
    return fail(Alert::kIllegalParameter,
                fmt::format("server selected cipher suite 0x{:04x}, which the hello did not offer", suiteId));
  }
  if (std::memcmp(random.data(), kRetryRandom, 32) == 0) return onHelloRetryRequest(st, extBlock, suiteId, whole);
  if (st.retrySuite != 0 && suiteId != st.retrySuite) {
    return fail(Alert::kIllegalParameter, "server changed the cipher suite after HelloRetryRequest");
  }

  KeyShareSecret* share = nullptr;
  ByteView serverShare;
  for (const auto& e : exts) {
    if (e.type == kExtSupportedVersions) continue;
    if (e.type == kExtKeyShare) {
      ByteReader k(e.body);
      std::uint16_t group = 0;
      ByteReader key;
      if (!k.u16(group) || !k.prefixed16(key) || !k.empty() || key.empty()) {
        return fail(Alert::kDecodeError, "malformed key_share");
      }
      for (auto& s : st.shares) {
        if (s->group() == group) share = s.get();
      }
      if (!share) {
        return fail(Alert::kIllegalParameter,
                    fmt::format("server selected group 0x{:04x}, for which the hello sent no key share", group));
      }
      serverShare = key.rest();
      continue;
    }
    if (e.type == kExtPreSharedKey) return fail(Alert::kUnsupportedExtension, "server accepted a PSK that was never offered");
    return fail(Alert::kUnsupportedExtension, fmt::format("unexpected extension {} in ServerHello", e.type));
  }
  if (!share) return fail(Alert::kMissingExtension, "ServerHello without key_share");
  auto shared = share->sharedSecret(serverShare);
  if (!shared) return fail(Alert::kIllegalParameter, shared.error().message());

  suite_ = suite;
  suiteId_ = suite->id;
  version_ = 0x0304;
  group_ = share->group();
  if (!transcript_.selected()) transcript_.select(suite->md);
  transcript_.add(whole);

  const EVP_MD* md = suite->md;
  std::array<std::uint8_t, kMaxHashBytes> early{}, derived{}, empty{}, th{};
  std::array<std::uint8_t, kMaxHashBytes> zeros{};
  hkdfExtract(md, {}, ByteView(zeros.data(), hashLen()), secretSpan(early));
  emptyHash(md, empty);
  hkdfExpandLabel(md, secretSpan(early), "derived", ByteView(empty.data(), hashLen()), secretSpan(derived));
  HandshakeSecrets secrets;
  hkdfExtract(md, secretSpan(derived), *shared, secretSpan(secrets.handshake));
  OPENSSL_cleanse(shared->data(), shared->size());
  transcript_.current(th);
  hkdfExpandLabel(md, secretSpan(secrets.handshake), "c hs traffic", ByteView(th.data(), hashLen()),
                  secretSpan(secrets.client));
  hkdfExpandLabel(md, secretSpan(secrets.handshake), "s hs traffic", ByteView(th.data(), hashLen()),
                  secretSpan(secrets.server));
  readCipher_.setKey(*suite, secretSpan(secrets.server));
  writeCipher_.setKey(*suite, secretSpan(secrets.client));
  state_ = ExpectEncryptedExtensions{secrets};
  return {};
}

Status ClientEngine::onHelloRetryRequest(ExpectServerHello& st, ByteReader& extBlock, std::uint16_t suiteId,
                                         ByteView whole) {
  const HelloOffer& offer = builder_->offer();
  if (st.retrySuite != 0) return fail(Alert::kUnexpectedMessage, "second HelloRetryRequest");
  std::vector<Extension> exts;
  parseExtensions(extBlock, exts);
  std::optional<std::uint16_t> group;
  Bytes cookie;
  for (const auto& e : exts) {
    ByteReader r(e.body);
    if (e.type == kExtSupportedVersions) continue;
    if (e.type == kExtKeyShare) {
      std::uint16_t g = 0;
      if (!r.u16(g) || !r.empty()) return fail(Alert::kDecodeError, "malformed key_share in HelloRetryRequest");
      group = g;
    } else if (e.type == kExtCookie) {
      ByteReader c;
      if (!r.prefixed16(c) || !r.empty() || c.empty()) return fail(Alert::kDecodeError, "malformed cookie");
      cookie.assign(c.rest().begin(), c.rest().end());
    } else {
      return fail(Alert::kUnsupportedExtension, fmt::format("unexpected extension {} in HelloRetryRequest", e.type));
    }
  }
  if (!group && cookie.empty()) return fail(Alert::kIllegalParameter, "HelloRetryRequest asks for no change");
  if (group) {
    if (!contains(offer.supportedGroups, *group) || !keyShareSupported(*group)) {
      return fail(Alert::kIllegalParameter,
                  fmt::format("HelloRetryRequest selected group 0x{:04x}, which the hello did not offer", *group));
    }
    for (const auto& s : st.shares) {
      if (s->group() == *group) {
        return fail(Alert::kIllegalParameter, "HelloRetryRequest selected a group that already had a key share");
      }
    }
    auto share = makeKeyShare(*group, random_);
    if (!share) return fail(Alert::kInternalError, share.error().message());
    st.shares.clear();
    st.inputs.keyShares = {KeyShare{*group, (*share)->publicShare()}};
    st.shares.push_back(std::move(*share));
  }
  const SuiteInfo* suite = findSuite(suiteId);
  transcript_.select(suite->md);
  transcript_.restartWithMessageHash();
  transcript_.add(whole);
  st.inputs.cookie = std::move(cookie);
  auto hello = builder_->build(st.inputs);
  if (!hello) return failWith(Alert::kInternalError, hello.error(), "build retried ClientHello");
  transcript_.add(*hello);
  writeChangeCipherSpec();
  writeRecord(kHandshakeRecord, *hello);
  st.retrySuite = suiteId;
  st.retryGroup = group.value_or(0);
  retried_ = true;
  return {};
}

Status ClientEngine::takeAlpn(ByteView body) {
  ByteReader x(body), list, name;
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

Status ClientEngine::onEncryptedExtensions(ExpectEncryptedExtensions& st, ByteView body, ByteView whole) {
  const HelloOffer& offer = builder_->offer();
  ByteReader r(body), block;
  std::vector<Extension> exts;
  if (!r.prefixed16(block) || !r.empty() || !parseExtensions(block, exts)) {
    return fail(Alert::kDecodeError, "malformed EncryptedExtensions");
  }
  for (const auto& e : exts) {
    static constexpr std::uint16_t kAllowed[] = {kExtServerName, kExtSupportedGroups, kExtAlpn, kExtRecordSizeLimit,
                                                 kExtAlpsOld, kExtAlpsNew, kExtEch};
    if (!contains(offer.extensions, e.type) || std::ranges::find(kAllowed, e.type) == std::end(kAllowed)) {
      return fail(Alert::kUnsupportedExtension, fmt::format("unexpected extension {} in EncryptedExtensions", e.type));
    }
    ByteReader x(e.body);
    if (e.type == kExtAlpn) {
      if (auto a = takeAlpn(e.body); !a) return a;
    } else if (e.type == kExtRecordSizeLimit) {
      std::uint16_t limit = 0;
      if (!x.u16(limit) || !x.empty() || limit < 64) return fail(Alert::kIllegalParameter, "bad record_size_limit");
      // The limit counts the inner content type byte.
      maxSendFragment_ = std::min<std::size_t>(kMaxPlaintext, limit - 1u);
    } else if (e.type == kExtServerName && !e.body.empty()) {
      return fail(Alert::kDecodeError, "server_name in EncryptedExtensions is not empty");
    }
  }
  transcript_.add(whole);
  state_ = ExpectCertificate{st.secrets, {}, true};
  return {};
}

Status ClientEngine::onCertificateRequest(ExpectCertificate& st, ByteView body, ByteView whole) {
  ByteReader r(body), context, exts;
  if (!r.prefixed8(context) || !r.prefixed16(exts) || !r.empty()) {
    return fail(Alert::kDecodeError, "malformed CertificateRequest");
  }
  if (!context.empty()) return fail(Alert::kIllegalParameter, "CertificateRequest context must be empty");
  transcript_.add(whole);
  st.request.requested = true;
  st.requestAllowed = false;
  return {};
}

Status ClientEngine::loadServerChain(std::span<const ByteView> ders, std::vector<X509Ptr>& chain) {
  if (ders.empty()) return fail(Alert::kDecodeError, "server sent no certificate");
  if (X509Ptr leaf = settings_.insecure ? nullptr : cachedVerifiedLeaf(ders, settings_.serverName)) {
    chain.push_back(std::move(leaf));
    return {};
  }
  for (ByteView der : ders) {
    const std::uint8_t* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert || p != der.data() + der.size()) return fail(Alert::kBadCertificate, "malformed certificate");
    chain.push_back(std::move(cert));
  }
  if (settings_.insecure) return {};
  if (auto v = verifyChain(chain, settings_.serverName); !v) {
    return failWith(Alert::kBadCertificate, v.error(), "failed to verify certificate");
  }
  rememberVerifiedChain(ders, settings_.serverName, chain);
  return {};
}

Status ClientEngine::onCertificate(ExpectCertificate& st, ByteView body, ByteView whole, bool compressed) {
  const HelloOffer& offer = builder_->offer();
  Bytes inflated;
  if (compressed) {
    ByteReader r(body), data;
    std::uint16_t algorithm = 0;
    std::uint32_t length = 0;
    if (!r.u16(algorithm) || !r.u24(length) || !r.prefixed24(data) || !r.empty() || data.empty()) {
      return fail(Alert::kDecodeError, "malformed CompressedCertificate");
    }
    if (!contains(offer.certCompression, algorithm)) {
      return fail(Alert::kIllegalParameter,
                  fmt::format("server compressed its certificate with algorithm {}, which the hello did not offer",
                              algorithm));
    }
    if (length == 0 || length > kMaxHandshakeMessage) return fail(Alert::kBadCertificate, "bad compressed certificate length");
    auto out = decompressCertificate(algorithm, data.rest(), length);
    if (!out) return fail(Alert::kBadCertificate, out.error().message());
    inflated = std::move(*out);
    body = inflated;
    certCompression_ = algorithm;
  }
  ByteReader r(body), context, list;
  if (!r.prefixed8(context) || !r.prefixed24(list) || !r.empty()) return fail(Alert::kDecodeError, "malformed Certificate");
  if (!context.empty()) return fail(Alert::kIllegalParameter, "Certificate context must be empty");
  std::vector<ByteView> ders;
  while (!list.empty()) {
    ByteReader der, exts;
    if (!list.prefixed24(der) || !list.prefixed16(exts) || der.empty()) {
      return fail(Alert::kDecodeError, "malformed certificate entry");
    }
    std::vector<Extension> entryExts;
    if (!parseExtensions(exts, entryExts)) return fail(Alert::kDecodeError, "malformed certificate entry extensions");
    for (const auto& e : entryExts) {
      if ((e.type != kExtStatusRequest && e.type != kExtSct) || !contains(offer.extensions, e.type)) {
        return fail(Alert::kUnsupportedExtension, fmt::format("unexpected extension {} in Certificate", e.type));
      }
    }
    ders.push_back(der.rest());
  }
  std::vector<X509Ptr> chain;
  if (auto v = loadServerChain(ders, chain); !v) return v;
  transcript_.add(whole);
  ExpectCertificateVerify next{st.secrets, std::move(st.request), std::move(chain)};
  state_ = std::move(next);
  return {};
}

Status ClientEngine::onCertificateVerify(ExpectCertificateVerify& st, ByteView body, ByteView whole) {
  ByteReader r(body), sig;
  std::uint16_t scheme = 0;
  if (!r.u16(scheme) || !r.prefixed16(sig) || !r.empty()) return fail(Alert::kDecodeError, "malformed CertificateVerify");
  if (!tls13SignatureScheme(scheme) || !contains(builder_->offer().signatureSchemes, scheme)) {
    return fail(Alert::kIllegalParameter,
                fmt::format("server signed with scheme 0x{:04x}, which the hello did not offer", scheme));
  }
  std::array<std::uint8_t, kMaxHashBytes> th{};
  transcript_.current(th);
  if (auto v = verifyCertificateVerify(st.chain[0].get(), scheme, ByteView(th.data(), hashLen()), sig.rest()); !v) {
    return fail(Alert::kDecryptError, v.error().message());
  }
  transcript_.add(whole);
  ExpectFinished next{st.secrets, std::move(st.request)};
  state_ = std::move(next);
  return {};
}

Status ClientEngine::onFinished(ExpectFinished& st, ByteView body, ByteView whole) {
  const EVP_MD* md = suite_->md;
  const std::size_t hl = hashLen();
  if (body.size() != hl) return fail(Alert::kDecodeError, "malformed Finished");
  std::array<std::uint8_t, kMaxHashBytes> th{}, key{}, expected{};
  transcript_.current(th);
  hkdfExpandLabel(md, secretSpan(st.secrets.server), "finished", {}, secretSpan(key));
  hmac(md, secretSpan(key), ByteView(th.data(), hl), expected);
  if (CRYPTO_memcmp(expected.data(), body.data(), hl) != 0) {
    return fail(Alert::kDecryptError, "server Finished does not verify");
  }
  transcript_.add(whole);

  std::array<std::uint8_t, kMaxHashBytes> empty{}, derived{}, master{}, zeros{};
  Connected next;
  emptyHash(md, empty);
  hkdfExpandLabel(md, secretSpan(st.secrets.handshake), "derived", ByteView(empty.data(), hl), secretSpan(derived));
  hkdfExtract(md, secretSpan(derived), ByteView(zeros.data(), hl), secretSpan(master));
  transcript_.current(th);
  hkdfExpandLabel(md, secretSpan(master), "c ap traffic", ByteView(th.data(), hl), secretSpan(next.clientSecret));
  hkdfExpandLabel(md, secretSpan(master), "s ap traffic", ByteView(th.data(), hl), secretSpan(next.serverSecret));
  readCipher_.setKey(*suite_, secretSpan(next.serverSecret));

  if (!ccsSent_) writeChangeCipherSpec();
  if (st.request.requested) {
    // No client certificate: an empty list with the request's context.
    Bytes cert;
    ByteWriter w(cert);
    w.u8(kCertificate);
    w.prefixed24([&](ByteWriter& b) {
      b.prefixed8([&](ByteWriter& c) { c.bytes(st.request.context); });
      b.u24(0);
    });
    transcript_.add(cert);
    writeRecord(kHandshakeRecord, cert);
  }
  transcript_.current(th);
  hkdfExpandLabel(md, secretSpan(st.secrets.client), "finished", {}, secretSpan(key));
  hmac(md, secretSpan(key), ByteView(th.data(), hl), expected);
  writeRecord(kHandshakeRecord, handshakeMessage(kFinished, ByteView(expected.data(), hl)));
  writeCipher_.setKey(*suite_, secretSpan(next.clientSecret));
  OPENSSL_cleanse(st.secrets.handshake.data(), kMaxHashBytes);
  OPENSSL_cleanse(master.data(), kMaxHashBytes);
  state_ = next;
  return {};
}

Status ClientEngine::onPostHandshake(Connected& st, std::uint8_t type, ByteView body) {
  if (type == kNewSessionTicket) return {};  // no resumption
  if (type != kKeyUpdate) {
    return fail(Alert::kUnexpectedMessage, fmt::format("unexpected handshake message of type {} after the handshake", type));
  }
  if (body.size() != 1 || body[0] > 1) return fail(Alert::kDecodeError, "malformed KeyUpdate");
  hkdfExpandLabel(suite_->md, secretSpan(st.serverSecret), "traffic upd", {}, secretSpan(st.serverSecret));
  readCipher_.setKey(*suite_, secretSpan(st.serverSecret));
  if (body[0] == 1 && !closeSent_) return sendKeyUpdate(false);
  return {};
}

Status ClientEngine::sendKeyUpdate(bool requestPeer) {
  auto* st = std::get_if<Connected>(&state_);
  if (!st || closeSent_) return unexpected(error_ ? *error_ : Error("tls: cannot update keys now"));
  const std::uint8_t msg[5] = {kKeyUpdate, 0, 0, 1, static_cast<std::uint8_t>(requestPeer ? 1 : 0)};
  writeRecord(kHandshakeRecord, msg);
  hkdfExpandLabel(suite_->md, secretSpan(st->clientSecret), "traffic upd", {}, secretSpan(st->clientSecret));
  writeCipher_.setKey(*suite_, secretSpan(st->clientSecret));
  return {};
}

Status ClientEngine::send(ByteView data) {
  if (error_) return unexpected(*error_);
  if (closeSent_) return unexpected(Error::closed("tls: close_notify already sent"));
  if (!handshakeComplete()) return unexpected(Error("tls: handshake not complete"));
  if (!data.empty()) writeRecord(kApplicationData, data);
  return {};
}

Status ClientEngine::sendCloseNotify() {
  if (closeSent_) return {};
  const std::uint8_t body[2] = {1, 0};
  writeRecord(kAlertRecord, body);
  closeSent_ = true;
  return {};
}

// --- TLS 1.2 ---------------------------------------------------------------------------------

Status ClientEngine::onServerHello12(ExpectServerHello& st, ByteView random, std::uint16_t suiteId,
                                     ByteReader& extBlock, ByteView whole) {
  const HelloOffer& offer = builder_->offer();
  if (st.retrySuite != 0) return fail(Alert::kIllegalParameter, "server selected TLS 1.2 after a HelloRetryRequest");
  if (contains(offer.versions, std::uint16_t{0x0304}) &&
      std::memcmp(random.data() + 24, kDowngradeTls12, sizeof kDowngradeTls12) == 0) {
    return fail(Alert::kIllegalParameter,
                "server selected TLS 1.2 but its random carries the TLS 1.3 downgrade marker: downgrade attack suspected");
  }
  if (!contains(offer.cipherSuites, suiteId)) {
    return fail(Alert::kIllegalParameter,
                fmt::format("server selected cipher suite 0x{:04x}, which the hello did not offer", suiteId));
  }
  const tls12::Suite* suite = tls12::findSuite(suiteId);
  if (!suite) {
    if (const char* name = tls12::suiteName(suiteId)) {
      return fail(Alert::kHandshakeFailure,
                  fmt::format("server selected cipher suite {} (0x{:04x}), which this client does not implement", name,
                              suiteId));
    }
    return fail(Alert::kIllegalParameter, fmt::format("server selected cipher suite 0x{:04x} for TLS 1.2", suiteId));
  }

  Tls12Params params;
  params.suite = suite;
  params.clientRandom = st.inputs.random;
  std::memcpy(params.serverRandom.data(), random.data(), 32);
  std::vector<Extension> exts;
  parseExtensions(extBlock, exts);
  bool renegotiationInfo = false;
  for (const auto& e : exts) {
    if (!contains(offer.extensions, e.type)) {
      return fail(Alert::kUnsupportedExtension, fmt::format("unexpected extension {} in ServerHello", e.type));
    }
    ByteReader x(e.body);
    switch (e.type) {
      case kExtServerName:
        if (!e.body.empty()) return fail(Alert::kDecodeError, "server_name in ServerHello is not empty");
        break;
      case kExtStatusRequest:
        if (!e.body.empty()) return fail(Alert::kDecodeError, "malformed status_request in ServerHello");
        params.statusAllowed = true;
        break;
      case kExtEcPointFormats: {
        ByteReader list;
        if (!x.prefixed8(list) || !x.empty() || list.empty()) return fail(Alert::kDecodeError, "malformed ec_point_formats");
        if (!contains(Bytes(list.rest().begin(), list.rest().end()), std::uint8_t{0})) {
          return fail(Alert::kIllegalParameter, "server does not accept uncompressed points");
        }
        break;
      }
      case kExtAlpn:
        if (auto a = takeAlpn(e.body); !a) return a;
        break;
      case kExtSct:
        break;  // not checked, as for TLS 1.3
      case kExtExtendedMasterSecret:
        if (!e.body.empty()) return fail(Alert::kDecodeError, "malformed extended_master_secret");
        params.extendedMasterSecret = true;
        break;
      case kExtRecordSizeLimit: {
        std::uint16_t limit = 0;
        if (!x.u16(limit) || !x.empty() || limit < 64) return fail(Alert::kIllegalParameter, "bad record_size_limit");
        // TLS 1.2 counts only the plaintext.
        maxSendFragment_ = std::min<std::size_t>(kMaxPlaintext, limit);
        break;
      }
      case kExtSessionTicket:
        if (!e.body.empty()) return fail(Alert::kDecodeError, "malformed session_ticket in ServerHello");
        params.ticketAllowed = true;  // the ticket is skipped: no resumption
        break;
      case kExtRenegotiationInfo:
        if (e.body.size() != 1 || e.body[0] != 0) {
          return fail(Alert::kHandshakeFailure, "renegotiation_info of an initial handshake is not empty");
        }
        renegotiationInfo = true;
        break;
      default:
        return fail(Alert::kUnsupportedExtension, fmt::format("unexpected extension {} in ServerHello", e.type));
    }
  }
  // Without it a server may splice our handshake after an attacker's (RFC 5746).
  if (contains(offer.extensions, kExtRenegotiationInfo) && !renegotiationInfo) {
    return fail(Alert::kHandshakeFailure, "server does not support secure renegotiation (no renegotiation_info)");
  }
  version_ = 0x0303;
  suiteId_ = suiteId;
  extendedMasterSecret_ = params.extendedMasterSecret;
  transcript_.select(suite->prfMd);
  transcript_.add(whole);
  state_ = ExpectCertificate12{params};
  return {};
}

Status ClientEngine::handleMessage12(std::uint8_t type, ByteView body, ByteView whole) {
  auto unexpectedMessage = [&] {
    return fail(Alert::kUnexpectedMessage, fmt::format("unexpected handshake message of type {}", type));
  };
  return std::visit(
      [&](auto& st) -> Status {
        using S = std::decay_t<decltype(st)>;
        if constexpr (std::is_same_v<S, ExpectCertificate12>) {
          if (type != kCertificate) return unexpectedMessage();
          return onCertificate12(st, body, whole);
        } else if constexpr (std::is_same_v<S, ExpectServerKeyExchange12>) {
          if (type == kCertificateStatus && st.params.statusAllowed) {
            // The stapled OCSP response is not checked, as for TLS 1.3.
            ByteReader r(body), response;
            std::uint8_t statusType = 0;
            if (!r.u8(statusType) || statusType != 1 || !r.prefixed24(response) || !r.empty()) {
              return fail(Alert::kDecodeError, "malformed CertificateStatus");
            }
            st.params.statusAllowed = false;
            transcript_.add(whole);
            return {};
          }
          if (type != kServerKeyExchange) return unexpectedMessage();
          return onServerKeyExchange12(st, body, whole);
        } else if constexpr (std::is_same_v<S, ExpectServerHelloDone12>) {
          if (type == kCertificateRequest && !st.certificateRequested) return onCertificateRequest12(st, body, whole);
          if (type != kServerHelloDone) return unexpectedMessage();
          return onServerHelloDone12(st, body, whole);
        } else if constexpr (std::is_same_v<S, ExpectChangeCipherSpec12>) {
          if (type != kNewSessionTicket || !st.params.ticketAllowed) return unexpectedMessage();
          ByteReader r(body), ticket;
          std::uint32_t lifetime = 0;
          if (!r.u32(lifetime) || !r.prefixed16(ticket) || !r.empty()) {
            return fail(Alert::kDecodeError, "malformed NewSessionTicket");
          }
          st.params.ticketAllowed = false;
          transcript_.add(whole);
          return {};
        } else if constexpr (std::is_same_v<S, ExpectFinished12>) {
          if (type != kFinished) return unexpectedMessage();
          return onFinished12(st, body, whole);
        } else if constexpr (std::is_same_v<S, Connected12>) {
          if (type == kHelloRequest) {
            return fail(Alert::kNoRenegotiation, "server asked to renegotiate, which this client refuses");
          }
          return fail(Alert::kUnexpectedMessage,
                      fmt::format("unexpected handshake message of type {} after the handshake", type));
        } else {
          return unexpected(error_ ? *error_ : Error("tls: connection failed"));
        }
      },
      state_);
}

Status ClientEngine::onCertificate12(ExpectCertificate12& st, ByteView body, ByteView whole) {
  ByteReader r(body), list;
  if (!r.prefixed24(list) || !r.empty()) return fail(Alert::kDecodeError, "malformed Certificate");
  std::vector<ByteView> ders;
  while (!list.empty()) {
    ByteReader der;
    if (!list.prefixed24(der) || der.empty()) return fail(Alert::kDecodeError, "malformed certificate entry");
    ders.push_back(der.rest());
  }
  std::vector<X509Ptr> chain;
  if (auto v = loadServerChain(ders, chain); !v) return v;
  EVP_PKEY* key = X509_get0_pubkey(chain[0].get());
  const int keyType = key ? EVP_PKEY_get_base_id(key) : 0;
  if (keyType != (st.params.suite->auth == tls12::Auth::kRsa ? EVP_PKEY_RSA : EVP_PKEY_EC)) {
    return fail(Alert::kUnsupportedCertificate,
                fmt::format("certificate key does not fit cipher suite {}", st.params.suite->name));
  }
  transcript_.add(whole);
  ExpectServerKeyExchange12 next{st.params, std::move(chain)};
  state_ = std::move(next);
  return {};
}

Status ClientEngine::onServerKeyExchange12(ExpectServerKeyExchange12& st, ByteView body, ByteView whole) {
  const HelloOffer& offer = builder_->offer();
  ByteReader r(body), point, sig;
  std::uint8_t curveType = 0;
  std::uint16_t group = 0, scheme = 0;
  if (!r.u8(curveType) || !r.u16(group) || !r.prefixed8(point) || point.empty()) {
    return fail(Alert::kDecodeError, "malformed ServerKeyExchange");
  }
  const std::size_t paramsLen = body.size() - r.remaining();
  if (!r.u16(scheme) || !r.prefixed16(sig) || !r.empty()) return fail(Alert::kDecodeError, "malformed ServerKeyExchange");
  if (curveType != 3) return fail(Alert::kIllegalParameter, "ServerKeyExchange does not name its curve");
  if (!contains(offer.supportedGroups, group)) {
    return fail(Alert::kIllegalParameter,
                fmt::format("server selected group 0x{:04x}, which the hello did not offer", group));
  }
  if (group == kGroupX25519MLKEM768 || !keyShareSupported(group)) {
    return fail(Alert::kHandshakeFailure,
                fmt::format("server selected group 0x{:04x}, which this client does not support in TLS 1.2", group));
  }
  if (!contains(offer.signatureSchemes, scheme)) {
    return fail(Alert::kIllegalParameter,
                fmt::format("server signed with scheme 0x{:04x}, which the hello did not offer", scheme));
  }
  Bytes signedData(st.params.clientRandom.begin(), st.params.clientRandom.end());
  signedData.insert(signedData.end(), st.params.serverRandom.begin(), st.params.serverRandom.end());
  signedData.insert(signedData.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(paramsLen));
  if (auto v = verifyServerKeyExchange(st.chain[0].get(), scheme, signedData, sig.rest()); !v) {
    return fail(Alert::kDecryptError, v.error().message());
  }
  auto share = makeKeyShare(group, random_);
  if (!share) return fail(Alert::kInternalError, share.error().message());
  auto preMaster = (*share)->sharedSecret(point.rest());
  if (!preMaster) return fail(Alert::kIllegalParameter, preMaster.error().message());
  transcript_.add(whole);
  group_ = group;
  ExpectServerHelloDone12 next{st.params, (*share)->publicShare(), engine_state::SecretBytes(std::move(*preMaster)), false};
  state_ = std::move(next);
  return {};
}

Status ClientEngine::onCertificateRequest12(ExpectServerHelloDone12& st, ByteView body, ByteView whole) {
  ByteReader r(body), types, schemes, authorities;
  if (!r.prefixed8(types) || types.empty() || !r.prefixed16(schemes) || !r.prefixed16(authorities) || !r.empty()) {
    return fail(Alert::kDecodeError, "malformed CertificateRequest");
  }
  transcript_.add(whole);
  st.certificateRequested = true;
  return {};
}

Status ClientEngine::onServerHelloDone12(ExpectServerHelloDone12& st, ByteView body, ByteView whole) {
  if (!body.empty()) return fail(Alert::kDecodeError, "malformed ServerHelloDone");
  transcript_.add(whole);
  const tls12::Suite& suite = *st.params.suite;
  if (st.certificateRequested) {
    // No client certificate: an empty list.
    const std::uint8_t cert[7] = {kCertificate, 0, 0, 3, 0, 0, 0};
    transcript_.add(cert);
    writeRecord(kHandshakeRecord, cert);
  }
  Bytes cke;
  ByteWriter w(cke);
  w.u8(kClientKeyExchange);
  w.prefixed24([&](ByteWriter& b) { b.prefixed8([&](ByteWriter& p) { p.bytes(st.publicShare); }); });
  transcript_.add(cke);
  writeRecord(kHandshakeRecord, cke);

  std::array<std::uint8_t, kMaxHashBytes> th{};
  const std::size_t hl = transcript_.current(th);
  engine_state::MasterSecret12 master;
  if (st.params.extendedMasterSecret) {
    tls12::extendedMasterSecret(suite.prfMd, st.preMaster.bytes, ByteView(th.data(), hl), master.bytes);
  } else {
    // Browsers still accept servers without extended master secret; without resumption or
    // renegotiation the attacks it stops have nothing to splice into.
    tls12::masterSecret(suite.prfMd, st.preMaster.bytes, st.params.clientRandom, st.params.serverRandom, master.bytes);
  }
  tls12::KeyBlock keys;
  tls12::deriveKeyBlock(suite, master.bytes, st.params.clientRandom, st.params.serverRandom, keys);

  writeChangeCipherSpec();
  write12_.setKey(suite, keys.clientKey, keys.clientIv);
  std::array<std::uint8_t, tls12::kVerifyDataBytes> verify{};
  tls12::finishedVerifyData(suite.prfMd, master.bytes, "client finished", ByteView(th.data(), hl), verify);
  const Bytes fin = handshakeMessage(kFinished, verify);
  transcript_.add(fin);
  writeRecord(kHandshakeRecord, fin);

  ExpectChangeCipherSpec12 next{st.params, master, keys.serverKey, keys.serverIv};
  state_ = std::move(next);
  return {};
}

Status ClientEngine::onChangeCipherSpec12(ExpectChangeCipherSpec12& st) {
  read12_.setKey(*st.params.suite, st.serverKey, st.serverIv);
  OPENSSL_cleanse(st.serverKey.data(), st.serverKey.size());
  ExpectFinished12 next{st.params, st.master};
  state_ = std::move(next);
  return {};
}

Status ClientEngine::onFinished12(ExpectFinished12& st, ByteView body, ByteView whole) {
  if (body.size() != tls12::kVerifyDataBytes) return fail(Alert::kDecodeError, "malformed Finished");
  std::array<std::uint8_t, kMaxHashBytes> th{};
  const std::size_t hl = transcript_.current(th);
  std::array<std::uint8_t, tls12::kVerifyDataBytes> expected{};
  tls12::finishedVerifyData(st.params.suite->prfMd, st.master.bytes, "server finished", ByteView(th.data(), hl),
                            expected);
  if (CRYPTO_memcmp(expected.data(), body.data(), expected.size()) != 0) {
    return fail(Alert::kDecryptError, "server Finished does not verify");
  }
  transcript_.add(whole);
  state_ = Connected12{};
  return {};
}

}  // namespace vestral::tls
