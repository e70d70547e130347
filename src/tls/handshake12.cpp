// The TLS 1.2 steps of the client engine: from a ServerHello that chose TLS 1.2 to the Finished
// messages, with ECDHE key exchange and AEAD record protection.
#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include "tls/cert_verify.hpp"
#include "tls/client_engine.hpp"
#include "tls/engine_detail.hpp"

namespace vestral::tls {

using namespace engine_detail;

namespace {

// The end of the server random of a server able to do TLS 1.3 that negotiated TLS 1.2.
constexpr std::uint8_t kDowngradeTls12[8] = {0x44, 0x4f, 0x57, 0x4e, 0x47, 0x52, 0x44, 0x01};

}  // namespace

namespace engine_state {
// Both destructors wipe their bytes with OPENSSL_cleanse. MasterSecret12 is copied from state to
// state, and every copy wipes itself when destroyed.
MasterSecret12::~MasterSecret12() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
SecretBytes::~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
}  // namespace engine_state
Status ClientEngine::handleRecord12(std::uint8_t type, std::span<std::uint8_t> record) {
  if (type == kChangeCipherSpec) {
    auto* st = std::get_if<ExpectChangeCipherSpec12>(&state_);
    // A ChangeCipherSpec is accepted only in ExpectChangeCipherSpec12 and only as exactly one body
    // byte of value 1.
    if (!st || record.size() != kRecordHeader + 1 || record[kRecordHeader] != 1) {
      return fail(Alert::kUnexpectedMessage, "unexpected ChangeCipherSpec");
    }
    // A key change in the middle of a partly assembled handshake message would put that message
    // under two keys.
    if (!handshakeBuf_.empty()) return fail(Alert::kUnexpectedMessage, "ChangeCipherSpec inside a handshake message");
    return onChangeCipherSpec12(*st);
  }
  std::span<std::uint8_t> payload = record.subspan(kRecordHeader);
  if (read12_.active()) {
    // Once read keys are set, the record must at least hold the cipher's overhead. open takes the
    // whole record, header included, and returns the plaintext span.
    if (record.size() < kRecordHeader + read12_.overhead()) return fail(Alert::kDecodeError, "encrypted record too short");
    auto plain = read12_.open(record);
    if (!plain) return fail(Alert::kBadRecordMac, "record authentication failed");
    payload = *plain;
  }
  // Checked after decryption, so the limit applies to the plaintext.
  if (payload.size() > kMaxPlaintext) return fail(Alert::kRecordOverflow, "record too large");
  // Any record other than an alert resets the warning counter, so only warning alerts in a row
  // count up.
  if (type != kAlertRecord) warningAlerts_ = 0;
  return dispatchPlaintext(type, payload);
}

Status ClientEngine::onServerHello12(ExpectServerHello& st, ByteView random, std::uint16_t suiteId,
                                     ByteReader& extBlock, ByteView whole) {
  const HelloOffer& offer = builder_->offer();
  // A nonzero retrySuite means a HelloRetryRequest came first. Only TLS 1.3 allows that.
  if (st.retrySuite != 0) return fail(Alert::kIllegalParameter, "server selected TLS 1.2 after a HelloRetryRequest");
  // `random` is the 32-byte server random, so +24 addresses its last eight bytes. The marker is
  // checked only when the hello offered version 0x0304, TLS 1.3.
  if (contains(offer.versions, std::uint16_t{0x0304}) &&
      std::memcmp(random.data() + 24, kDowngradeTls12, sizeof kDowngradeTls12) == 0) {
    return fail(Alert::kIllegalParameter,
                "server selected TLS 1.2 but its random carries the TLS 1.3 downgrade marker: downgrade attack suspected");
  }
  // The offer is checked first. A suite that was never offered gives illegal_parameter. One that
  // was offered but is not implemented gives handshake_failure when tls12 knows its name, and
  // illegal_parameter otherwise.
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
  // Every extension must appear in the offer, and the switch then checks its body. An offered type
  // with no case here still fails in default.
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
        // The list is copied into Bytes so that contains can search it. Format 0, uncompressed
        // points, must be among those listed.
        if (!contains(Bytes(list.rest().begin(), list.rest().end()), std::uint8_t{0})) {
          return fail(Alert::kIllegalParameter, "server does not accept uncompressed points");
        }
        break;
      }
      case kExtAlpn:
        // On failure, takeAlpn's Status is passed back unchanged.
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
        // For an initial handshake the body is a single zero byte, the length of an empty
        // renegotiated_connection.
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
  // Engine fields change only after every check has passed. select() comes before add(), so the
  // ServerHello joins the messages held verbatim until now under the suite's PRF hash.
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
  // Each state accepts only its listed message types. The final branch covers every state that is
  // not a TLS 1.2 state and returns the stored error when there is one.
  return std::visit(
      [&](auto& st) -> Status {
        using S = std::decay_t<decltype(st)>;
        if constexpr (std::is_same_v<S, ExpectCertificate12>) {
          if (type != kCertificate) return unexpectedMessage();
          return onCertificate12(st, body, whole);
        } else if constexpr (std::is_same_v<S, ExpectServerKeyExchange12>) {
          // CertificateStatus is allowed only after status_request was acknowledged. Clearing
          // statusAllowed makes a second one unexpected. Its body is status type 1 and a 24-bit
          // prefixed response, and it still enters the transcript.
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
          // At most one CertificateRequest may come before ServerHelloDone, because a second one
          // falls through to unexpectedMessage.
          if (type == kCertificateRequest && !st.certificateRequested) return onCertificateRequest12(st, body, whole);
          if (type != kServerHelloDone) return unexpectedMessage();
          return onServerHelloDone12(st, body, whole);
        } else if constexpr (std::is_same_v<S, ExpectChangeCipherSpec12>) {
          // A ticket is accepted once and only after session_ticket was acknowledged. It is parsed
          // and dropped, but it is added to the transcript, which the server Finished covers.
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
          // A HelloRequest after the handshake is refused with no_renegotiation instead of
          // unexpected_message.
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
  // The body is a 24-bit list of certificates, each DER entry with its own 24-bit prefix. Empty
  // entries are rejected.
  if (!r.prefixed24(list) || !r.empty()) return fail(Alert::kDecodeError, "malformed Certificate");
  std::vector<ByteView> ders;
  while (!list.empty()) {
    ByteReader der;
    if (!list.prefixed24(der) || der.empty()) return fail(Alert::kDecodeError, "malformed certificate entry");
    ders.push_back(der.rest());
  }
  X509Ptr leaf;
  if (auto v = loadServerChain(ders, leaf); !v) return v;
  EVP_PKEY* key = X509_get0_pubkey(leaf.get());
  // A leaf without a public key gets type 0, which never matches.
  const int keyType = key ? EVP_PKEY_get_base_id(key) : 0;
  // RSA suites need an RSA key, and every other suite needs an EC key.
  if (keyType != (st.params.suite->auth == tls12::Auth::kRsa ? EVP_PKEY_RSA : EVP_PKEY_EC)) {
    return fail(Alert::kUnsupportedCertificate,
                fmt::format("certificate key does not fit cipher suite {}", st.params.suite->name));
  }
  transcript_.add(whole);
  ExpectServerKeyExchange12 next{st.params, std::move(leaf)};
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
  // Counts the bytes read so far, that is curve type, group and point, which the signature covers.
  // With a 65-byte point: 1 + 2 + 1 + 65 = 69.
  const std::size_t paramsLen = body.size() - r.remaining();
  if (!r.u16(scheme) || !r.prefixed16(sig) || !r.empty()) return fail(Alert::kDecodeError, "malformed ServerKeyExchange");
  if (curveType != 3) return fail(Alert::kIllegalParameter, "ServerKeyExchange does not name its curve");
  if (!contains(offer.supportedGroups, group)) {
    return fail(Alert::kIllegalParameter,
                fmt::format("server selected group 0x{:04x}, which the hello did not offer", group));
  }
  // X25519MLKEM768 is refused here even when keyShareSupported accepts it.
  if (group == kGroupX25519MLKEM768 || !keyShareSupported(group)) {
    return fail(Alert::kHandshakeFailure,
                fmt::format("server selected group 0x{:04x}, which this client does not support in TLS 1.2", group));
  }
  if (!contains(offer.signatureSchemes, scheme)) {
    return fail(Alert::kIllegalParameter,
                fmt::format("server signed with scheme 0x{:04x}, which the hello did not offer", scheme));
  }
  // Signed data is client random, server random and the params: 32 + 32 + paramsLen bytes.
  Bytes signedData(st.params.clientRandom.begin(), st.params.clientRandom.end());
  signedData.insert(signedData.end(), st.params.serverRandom.begin(), st.params.serverRandom.end());
  signedData.insert(signedData.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(paramsLen));
  // The signature is checked before any key is derived from the server's point.
  if (auto v = verifyServerKeyExchange(st.leaf.get(), scheme, signedData, sig.rest()); !v) {
    return fail(Alert::kDecryptError, v.error().message());
  }
  // A new share for the server's group. sharedSecret errors on the server's point are reported as
  // illegal_parameter.
  auto share = makeKeyShare(group, random_);
  if (!share) return fail(Alert::kInternalError, share.error().message());
  auto preMaster = (*share)->sharedSecret(point.rest());
  if (!preMaster) return fail(Alert::kIllegalParameter, preMaster.error().message());
  transcript_.add(whole);
  group_ = group;
  // certificateRequested starts false, so one CertificateRequest may still follow.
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
  // Asked for a certificate, the client answers with an empty list, which comes before
  // ClientKeyExchange.
  if (st.certificateRequested) {
    // No client certificate: an empty list.
    const std::uint8_t cert[7] = {kCertificate, 0, 0, 3, 0, 0, 0};
    transcript_.add(cert);
    writeRecord(kHandshakeRecord, cert);
  }
  Bytes cke;
  ByteWriter w(cke);
  w.u8(kClientKeyExchange);
  // The body is our public point behind an 8-bit length.
  w.prefixed24([&](ByteWriter& b) { b.prefixed8([&](ByteWriter& p) { p.bytes(st.publicShare); }); });
  transcript_.add(cke);
  writeRecord(kHandshakeRecord, cke);

  // Read after ClientKeyExchange is added, so this one hash serves both the extended master secret
  // and the client Finished.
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

  // ChangeCipherSpec is written before setKey, so only the Finished that follows uses the new
  // write key.
  writeChangeCipherSpec();
  write12_.setKey(suite, keys.clientKey, keys.clientIv);
  std::array<std::uint8_t, tls12::kVerifyDataBytes> verify{};
  tls12::finishedVerifyData(suite.prfMd, master.bytes, "client finished", ByteView(th.data(), hl), verify);
  const Bytes fin = handshakeMessage(kFinished, verify);
  // Added so the server Finished, checked in onFinished12, covers the client Finished too.
  transcript_.add(fin);
  writeRecord(kHandshakeRecord, fin);

  // The server key and IV are held until the server's ChangeCipherSpec, since read protection
  // starts only then.
  ExpectChangeCipherSpec12 next{st.params, master, keys.serverKey, keys.serverIv};
  state_ = std::move(next);
  return {};
}

Status ClientEngine::onChangeCipherSpec12(ExpectChangeCipherSpec12& st) {
  // setKey takes the key, so the state's copy is wiped before the state moves on.
  read12_.setKey(*st.params.suite, st.serverKey, st.serverIv);
  OPENSSL_cleanse(st.serverKey.data(), st.serverKey.size());
  ExpectFinished12 next{st.params, st.master};
  state_ = std::move(next);
  return {};
}

Status ClientEngine::onFinished12(ExpectFinished12& st, ByteView body, ByteView whole) {
  if (body.size() != tls12::kVerifyDataBytes) return fail(Alert::kDecodeError, "malformed Finished");
  std::array<std::uint8_t, kMaxHashBytes> th{};
  // The hash is taken before the server Finished itself is added, matching what the server signed.
  const std::size_t hl = transcript_.current(th);
  std::array<std::uint8_t, tls12::kVerifyDataBytes> expected{};
  tls12::finishedVerifyData(st.params.suite->prfMd, st.master.bytes, "server finished", ByteView(th.data(), hl),
                            expected);
  // CRYPTO_memcmp compares in constant time, so the timing does not show how many bytes matched.
  if (CRYPTO_memcmp(expected.data(), body.data(), expected.size()) != 0) {
    return fail(Alert::kDecryptError, "server Finished does not verify");
  }
  transcript_.add(whole);
  // From here on, any handshake message fails in the Connected12 branch of handleMessage12.
  state_ = Connected12{};
  return {};
}

}  // namespace vestral::tls
