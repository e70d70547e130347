/*
 * Plays the server side of TLS handshakes for client tests, writing each server message by hand so
 * tests can alter it. ScriptedServer, for TLS 1.3, answers the configured group's key share in
 * respond with the whole first flight and installs handshake and application keys; finish decrypts
 * the client's flight and checks its Finished. ScriptedServer12, for TLS 1.2 with ECDHE, builds a
 * plaintext flight in respond, then derives keys from the client key exchange in finish, checks
 * the client Finished and returns its own. Both pass every emitted and accepted message through
 * transcript_, so respond must precede finish.
 */
#include "scripted_server.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include <brotli/encode.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <zlib.h>
#include <zstd.h>

#include "tls/mlkem768.hpp"

namespace vestral::testing {
namespace {

// message holds the handshake bytes from the record body as hashed into the transcript; keyShares
// lists each offered group with its key bytes in offered order.
struct ClientHelloView {
  Bytes message;  // the handshake message
  std::array<std::uint8_t, 32> random{};
  Bytes sessionId;
  std::vector<std::pair<std::uint16_t, Bytes>> keyShares;
};

// Reads only the fields the servers need, without checking the record or handshake type or
// requiring the lengths to end exactly.
std::optional<ClientHelloView> parse(ByteView record) {
  ClientHelloView v;
  ByteReader r(record), body, hello, sid, suites, comp, exts;
  std::uint8_t type = 0;
  std::uint16_t version = 0;
  ByteView random;
  if (!r.u8(type) || !r.u16(version) || !r.prefixed16(body)) return std::nullopt;
  // The body is copied before parsing consumes it, so message keeps the 4-byte handshake header
  // the transcript needs.
  v.message.assign(body.rest().begin(), body.rest().end());
  std::uint8_t hsType = 0;
  if (!body.u8(hsType) || !body.prefixed24(hello)) return std::nullopt;
  if (!hello.u16(version) || !hello.bytes(32, random) || !hello.prefixed8(sid) || !hello.prefixed16(suites) ||
      !hello.prefixed8(comp) || !hello.prefixed16(exts)) {
    return std::nullopt;
  }
  std::memcpy(v.random.data(), random.data(), 32);
  v.sessionId.assign(sid.rest().begin(), sid.rest().end());
  while (!exts.empty()) {
    std::uint16_t t = 0;
    ByteReader e;
    if (!exts.u16(t) || !exts.prefixed16(e)) return std::nullopt;
    // Only the key share extension is decoded; every other body is skipped because prefixed16
    // already read it into e.
    if (t != 51) continue;
    ByteReader list;
    e.prefixed16(list);
    while (!list.empty()) {
      std::uint16_t g = 0;
      ByteReader k;
      list.u16(g);
      list.prefixed16(k);
      v.keyShares.emplace_back(g, Bytes(k.rest().begin(), k.rest().end()));
    }
  }
  return v;
}

// Two-pass derivation: the first call sizes the output, the second fills it.
Bytes derive(EVP_PKEY* own, EVP_PKEY* peer) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
  std::size_t n = 0;
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_derive_set_peer(ctx, peer);
  EVP_PKEY_derive(ctx, nullptr, &n);
  Bytes out(n);
  EVP_PKEY_derive(ctx, out.data(), &n);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// X25519 from the server side: (server share, secret).
std::pair<Bytes, Bytes> x25519(ByteView clientPub) {
  tls::PkeyPtr own(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  Bytes pub(32);
  std::size_t n = 32;
  EVP_PKEY_get_raw_public_key(own.get(), pub.data(), &n);
  tls::PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, clientPub.data(), clientPub.size()));
  return {pub, derive(own.get(), peer.get())};
}

// One handshake message: a type byte, then body behind a 24-bit length that prefixed24 fills in.
Bytes message(std::uint8_t type, const std::function<void(ByteWriter&)>& body) {
  Bytes m;
  ByteWriter w(m);
  w.u8(type);
  w.prefixed24(body);
  return m;
}

// Algorithm 1 uses zlib at level 6, 2 uses Brotli at quality 5, and anything else zstd at level 3;
// each buffer starts at the library's worst-case bound and is cut to the size actually written.
Bytes compress(std::uint16_t algorithm, const Bytes& in) {
  Bytes out;
  if (algorithm == 1) {
    uLongf n = compressBound(static_cast<uLong>(in.size()));
    out.resize(n);
    compress2(out.data(), &n, in.data(), static_cast<uLong>(in.size()), 6);
    out.resize(n);
  } else if (algorithm == 2) {
    std::size_t n = BrotliEncoderMaxCompressedSize(in.size());
    out.resize(n);
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(), in.data(), &n, out.data());
    out.resize(n);
  } else {
    out.resize(ZSTD_compressBound(in.size()));
    out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
  }
  return out;
}

// Signs content with the digest the scheme selects; PSS schemes also switch the padding and use a
// salt as long as the digest. Unlisted schemes leave md null, the form one-shot signature
// algorithms take.
Bytes signRaw(EVP_PKEY* key, std::uint16_t scheme, ByteView content) {
  const EVP_MD* md = nullptr;
  bool pss = false;
  switch (scheme) {
    case 0x0201: case 0x0203: md = EVP_sha1(); break;
    case 0x0401: case 0x0403: md = EVP_sha256(); break;
    case 0x0501: case 0x0503: md = EVP_sha384(); break;
    case 0x0601: case 0x0603: md = EVP_sha512(); break;
    case 0x0804: case 0x0809: md = EVP_sha256(); pss = true; break;
    case 0x0805: case 0x080a: md = EVP_sha384(); pss = true; break;
    case 0x0806: case 0x080b: md = EVP_sha512(); pss = true; break;
    default: break;  // EdDSA signs the message itself
  }
  tls::MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, key);
  if (pss) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  std::size_t n = 0;
  // The size query returns a maximum; the final resize trims signatures, such as ECDSA ones, that
  // come out shorter.
  EVP_DigestSign(ctx.get(), nullptr, &n, content.data(), content.size());
  Bytes sig(n);
  EVP_DigestSign(ctx.get(), sig.data(), &n, content.data(), content.size());
  sig.resize(n);
  return sig;
}

// Signed input is 64 space bytes, the context string, a zero byte, then the transcript hash.
Bytes sign(EVP_PKEY* key, std::uint16_t scheme, ByteView transcriptHash) {
  static constexpr std::string_view kContext = "TLS 1.3, server CertificateVerify";
  Bytes content;
  ByteWriter w(content);
  for (int i = 0; i < 64; ++i) w.u8(0x20);
  w.text(kContext);
  w.u8(0);
  w.bytes(transcriptHash);
  return signRaw(key, scheme, content);
}

// Certificate chain and key, read once per file.
struct Loaded {
  std::vector<Bytes> ders;
  tls::PkeyPtr key;
};
// The cache key joins both paths with a newline. An entry is created on the first call even if
// reading fails, so a bad pair keeps returning nullptr without rereading; returned pointers stay
// valid because map nodes never move.
const Loaded* load(const std::string& certFile, const std::string& keyFile) {
  static std::map<std::string, Loaded> cache;
  auto [it, fresh] = cache.try_emplace(certFile + '\n' + keyFile);
  if (fresh) {
    if (FILE* f = std::fopen(certFile.c_str(), "r")) {
      // Every PEM certificate in the file becomes one DER entry in file order, so the chain is
      // sent in the order the file lists it.
      while (X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
        unsigned char* p = nullptr;
        const int n = i2d_X509(x, &p);
        it->second.ders.emplace_back(p, p + n);
        OPENSSL_free(p);
        X509_free(x);
      }
      std::fclose(f);
    }
    if (FILE* f = std::fopen(keyFile.c_str(), "r")) {
      it->second.key.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
      std::fclose(f);
    }
  }
  if (it->second.ders.empty() || !it->second.key) return nullptr;
  return &it->second;
}

// The header claims type 23, the payload is the content followed by the real type byte, and 16
// bytes are reserved for the tag: 100 content bytes give a length of 117. The header is the
// additional data and content plus type are sealed in place.
Bytes sealRecord(tls::RecordCipher& cipher, std::uint8_t type, ByteView content) {
  Bytes rec;
  const std::size_t len = content.size() + 1 + 16;
  rec = {23, 3, 3, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  rec.insert(rec.end(), content.begin(), content.end());
  rec.push_back(type);
  rec.resize(rec.size() + 16);
  cipher.seal(ByteView(rec.data(), 5), std::span(rec.data() + 5, content.size() + 1),
              std::span<std::uint8_t, 16>(rec.data() + 5 + content.size() + 1, 16));
  return rec;
}

Bytes plainRecord(std::uint8_t type, ByteView content) {
  Bytes rec = {type, 3, 3, static_cast<std::uint8_t>(content.size() >> 8), static_cast<std::uint8_t>(content.size())};
  rec.insert(rec.end(), content.begin(), content.end());
  return rec;
}

}  // namespace

// Builds a retry message shaped like a ServerHello: a fixed random, the client's session id
// echoed, the configured suite, and extensions naming version 0x0304, the group to retry and, when
// non-empty, a cookie. It goes out as one plain record and touches neither transcript nor keys.
Bytes ScriptedServer::helloRetryRequest(ByteView clientHelloRecord, std::uint16_t retryGroup, ByteView cookie) {
  auto ch = parse(clientHelloRecord);
  static constexpr std::uint8_t kRetryRandom[32] = {
      0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
      0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};
  Bytes hrr = message(2, [&](ByteWriter& w) {
    w.u16(0x0303);
    w.bytes(ByteView(kRetryRandom, 32));
    w.prefixed8([&](ByteWriter& s) { s.bytes(ch->sessionId); });
    w.u16(suite);
    w.u8(0);
    w.prefixed16([&](ByteWriter& e) {
      e.u16(43);
      e.prefixed16([](ByteWriter& x) { x.u16(0x0304); });
      e.u16(51);
      e.prefixed16([&](ByteWriter& x) { x.u16(retryGroup); });
      if (!cookie.empty()) {
        e.u16(44);
        e.prefixed16([&](ByteWriter& x) { x.prefixed16([&](ByteWriter& c) { c.bytes(cookie); }); });
      }
    });
  });
  return plainRecord(22, hrr);
}

// Returns the whole first flight; fails when the ClientHello does not parse, the client offered no
// share for the configured group, or no certificate loads.
Result<Bytes> ScriptedServer::respond(ByteView clientHelloRecord) {
  auto ch = parse(clientHelloRecord);
  if (!ch) return unexpected(Error("unparsable ClientHello"));
  const tls::SuiteInfo* info = tls::findSuite(suite);
  Bytes serverShare, secret;
  // If the configured group is offered more than once, the last offer wins.
  for (const auto& [g, key] : ch->keyShares) {
    if (g != group) continue;
    if (g == 0x001d) {
      std::tie(serverShare, secret) = x25519(key);
    } else if (g == 0x11ec) {
      std::array<std::uint8_t, 32> m{};
      // Fixed encapsulation randomness makes the ciphertext repeatable for a given client key.
      m.fill(0x42);
      Bytes ct(tls::mlkem768::kCiphertextBytes);
      std::array<std::uint8_t, 32> ss{};
      tls::mlkem768::encaps(std::span<const std::uint8_t, tls::mlkem768::kEncapsulationKeyBytes>(key.data(), 1184), m,
                            std::span<std::uint8_t, tls::mlkem768::kCiphertextBytes>(ct.data(), ct.size()), ss);
      auto [xPub, xSecret] = x25519(ByteView(key).subspan(1184));
      serverShare = ct;
      serverShare.insert(serverShare.end(), xPub.begin(), xPub.end());
      secret.assign(ss.begin(), ss.end());
      secret.insert(secret.end(), xSecret.begin(), xSecret.end());
    }
  }
  if (secret.empty()) return unexpected(Error("no usable key share"));

  tls::TranscriptHash& transcript = transcript_;
  // Resetting lets one server object answer a second ClientHello with a fresh hash.
  transcript = tls::TranscriptHash();
  transcript.select(info->md);
  suiteInfo_ = info;
  transcript.add(ch->message);
  Bytes flight;
  Bytes pendingPlain;  // handshake bytes waiting to be sealed into one record
  // The edit hook runs before hashing, so its changes reach both sides' transcripts; changes made
  // in breakAfterHash reach the client without entering the server's transcript.
  auto emit = [&](Bytes msg) {
    if (edit) edit(msg[0], msg);
    transcript.add(msg);
    if (breakAfterHash) breakAfterHash(msg[0], msg);
    return msg;
  };

  Bytes sh = emit(message(2, [&](ByteWriter& w) {
    w.u16(0x0303);
    // The server random is 31 zero bytes followed by a 1.
    w.zeros(31);
    w.u8(1);
    w.prefixed8([&](ByteWriter& s) { s.bytes(ch->sessionId); });
    w.u16(suite);
    w.u8(0);
    w.prefixed16([&](ByteWriter& e) {
      e.u16(43);
      e.prefixed16([](ByteWriter& x) { x.u16(0x0304); });
      e.u16(51);
      e.prefixed16([&](ByteWriter& x) {
        x.u16(group);
        x.prefixed16([&](ByteWriter& k) { k.bytes(serverShare); });
      });
    });
  }));

  const EVP_MD* md = info->md;
  const std::size_t hl = info->hashBytes;
  std::array<std::uint8_t, tls::kMaxHashBytes> zeros{}, early{}, empty{}, derived{}, hs{}, th{}, cHs{}, sHs{};
  unsigned int en = 0;
  // empty is the hash of no input, the context for each "derived" step.
  EVP_Digest(nullptr, 0, empty.data(), &en, md, nullptr);
  // Early secret from an all-zero key, then "derived", then the handshake secret extracted from
  // the shared secret.
  tls::hkdfExtract(md, {}, ByteView(zeros.data(), hl), std::span(early.data(), hl));
  tls::hkdfExpandLabel(md, ByteView(early.data(), hl), "derived", ByteView(empty.data(), hl), std::span(derived.data(), hl));
  tls::hkdfExtract(md, ByteView(derived.data(), hl), secret, std::span(hs.data(), hl));
  // At this point th covers only ClientHello and ServerHello, which both handshake traffic secrets
  // are bound to.
  transcript.current(th);
  tls::hkdfExpandLabel(md, ByteView(hs.data(), hl), "c hs traffic", ByteView(th.data(), hl), std::span(cHs.data(), hl));
  tls::hkdfExpandLabel(md, ByteView(hs.data(), hl), "s hs traffic", ByteView(th.data(), hl), std::span(sHs.data(), hl));
  handshakeWrite_.setKey(*info, ByteView(sHs.data(), hl));
  handshakeRead_.setKey(*info, ByteView(cHs.data(), hl));
  // Kept so finish can rebuild the client's finished key.
  clientHandshakeSecret_ = cHs;

  Bytes ee = emit(message(8, [&](ByteWriter& w) {
    w.prefixed16([&](ByteWriter& e) {
      for (const auto& [t, body] : encryptedExtensions) {
        e.u16(t);
        e.prefixed16([&](ByteWriter& x) { x.bytes(body); });
      }
    });
  }));
  // Coalesced mode puts ServerHello and EncryptedExtensions into one plaintext record; otherwise
  // ServerHello goes alone, followed by a ChangeCipherSpec record, and EncryptedExtensions waits
  // to be encrypted with the rest.
  if (coalesceServerHelloWithEncryptedExtensions) {
    Bytes both = sh;
    both.insert(both.end(), ee.begin(), ee.end());
    flight = plainRecord(22, both);
  } else {
    flight = plainRecord(22, sh);
    // A ChangeCipherSpec record of length 1 holding the byte 1.
    flight.insert(flight.end(), {20, 3, 3, 0, 1, 1});
    pendingPlain = ee;
  }

  const Loaded* loaded = load(certFile, keyFile);
  if (!loaded) return unexpected(Error("no certificate"));
  const std::vector<Bytes>& ders = loaded->ders;
  EVP_PKEY* const keyPtr = loaded->key.get();
  Bytes certBody;
  {
    ByteWriter w(certBody);
    // An empty request context, then each DER entry followed by an empty extensions block.
    w.u8(0);
    w.prefixed24([&](ByteWriter& l) {
      for (const auto& d : ders) {
        l.prefixed24([&](ByteWriter& c) { c.bytes(d); });
        l.u16(0);
      }
    });
  }
  Bytes certMsg;
  // With compression on, the message carries the algorithm, the uncompressed length and the packed
  // body, and this message, not the plain Certificate, enters the transcript.
  if (compressCertificate) {
    const Bytes packed = compress(*compressCertificate, certBody);
    certMsg = emit(message(25, [&](ByteWriter& w) {
      w.u16(*compressCertificate);
      w.u24(static_cast<std::uint32_t>(certBody.size()));
      w.prefixed24([&](ByteWriter& c) { c.bytes(packed); });
    }));
  } else {
    certMsg = emit(message(11, [&](ByteWriter& w) { w.bytes(certBody); }));
  }
  pendingPlain.insert(pendingPlain.end(), certMsg.begin(), certMsg.end());

  // The signature covers the transcript through the certificate message.
  transcript.current(th);
  const Bytes sig = sign(keyPtr, signatureScheme, ByteView(th.data(), hl));
  Bytes cv = emit(message(15, [&](ByteWriter& w) {
    w.u16(signatureScheme);
    w.prefixed16([&](ByteWriter& s) { s.bytes(sig); });
  }));
  pendingPlain.insert(pendingPlain.end(), cv.begin(), cv.end());

  std::array<std::uint8_t, tls::kMaxHashBytes> fk{}, vd{};
  // The Finished MAC covers everything through CertificateVerify, keyed by the finished key
  // expanded from the server handshake secret.
  transcript.current(th);
  tls::hkdfExpandLabel(md, ByteView(sHs.data(), hl), "finished", {}, std::span(fk.data(), hl));
  tls::hmac(md, ByteView(fk.data(), hl), ByteView(th.data(), hl), vd);
  Bytes fin = emit(message(20, [&](ByteWriter& w) { w.bytes(ByteView(vd.data(), hl)); }));
  pendingPlain.insert(pendingPlain.end(), fin.begin(), fin.end());

  // Encrypted handshake bytes are cut into records of at most 16384 bytes: 20000 bytes give
  // records of 16384 and 3616.
  for (std::size_t at = 0; at < pendingPlain.size(); at += 16384) {
    const Bytes rec = sealRecord(handshakeWrite_, 22,
                                 ByteView(pendingPlain).subspan(at, std::min<std::size_t>(16384, pendingPlain.size() - at)));
    flight.insert(flight.end(), rec.begin(), rec.end());
  }

  // Master secret: "derived" from the handshake secret, then extracted with an all-zero key.
  std::array<std::uint8_t, tls::kMaxHashBytes> derived2{}, master{}, sAp{};
  tls::hkdfExpandLabel(md, ByteView(hs.data(), hl), "derived", ByteView(empty.data(), hl), std::span(derived2.data(), hl));
  tls::hkdfExtract(md, ByteView(derived2.data(), hl), ByteView(zeros.data(), hl), std::span(master.data(), hl));
  // The transcript now ends with the server Finished, which the server application secret is bound
  // to.
  transcript.current(th);
  tls::hkdfExpandLabel(md, ByteView(master.data(), hl), "s ap traffic", ByteView(th.data(), hl), std::span(sAp.data(), hl));
  appWrite_.setKey(*info, ByteView(sAp.data(), hl));
  return flight;
}

// Returns the handshake messages that precede the client Finished, each already added to the
// transcript.
Result<std::vector<Bytes>> ScriptedServer::finish(ByteView clientFlight) {
  if (!suiteInfo_) return unexpected(Error("no ServerHello sent"));
  const EVP_MD* md = suiteInfo_->md;
  const std::size_t hl = suiteInfo_->hashBytes;
  Bytes handshake;  // the flight's handshake bytes, across records
  ByteReader r(clientFlight);
  while (!r.empty()) {
    std::uint8_t type = 0;
    std::uint16_t version = 0;
    ByteReader body;
    if (!r.u8(type) || !r.u16(version) || !r.prefixed16(body)) return unexpected(Error("bad client record"));
    if (type == 20) continue;  // the compatibility ChangeCipherSpec
    // A protected record needs at least one content-type byte plus the 16-byte tag, hence 17.
    if (type != 23 || body.remaining() < 17) return unexpected(errorf("client sent record type {} unprotected", type));
    // The header is rebuilt from the parsed fields as the additional data for opening.
    const std::uint8_t header[5] = {type, static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version),
                                    static_cast<std::uint8_t>(body.remaining() >> 8),
                                    static_cast<std::uint8_t>(body.remaining())};
    Bytes sealed(body.rest().begin(), body.rest().end());
    const std::size_t n = sealed.size() - 16;
    if (!handshakeRead_.open(ByteView(header, 5), std::span(sealed.data(), n),
                             std::span<const std::uint8_t, 16>(sealed.data() + n, 16))) {
      return unexpected(Error("client record does not open under the client handshake key"));
    }
    // The last decrypted byte is the inner content type; it must be handshake and is dropped
    // before joining, so messages may span records.
    if (n == 0 || sealed[n - 1] != 22) return unexpected(Error("client sent a non-handshake record"));
    handshake.insert(handshake.end(), sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(n - 1));
  }
  std::vector<Bytes> before;
  ByteReader msgs(handshake);
  while (!msgs.empty()) {
    std::uint8_t mt = 0;
    ByteReader mb;
    // at is the message's offset in handshake, used to slice it together with its 4-byte header.
    const std::size_t at = handshake.size() - msgs.remaining();
    if (!msgs.u8(mt) || !msgs.prefixed24(mb)) return unexpected(Error("bad client handshake message"));
    const ByteView whole = ByteView(handshake).subspan(at, 4 + mb.remaining());
    if (mt != 20) {
      transcript_.add(whole);
      before.emplace_back(whole.begin(), whole.end());
      continue;
    }
    std::array<std::uint8_t, tls::kMaxHashBytes> th{}, key{}, expected{};
    // The expected MAC uses the transcript before the Finished itself is added.
    transcript_.current(th);
    tls::hkdfExpandLabel(md, ByteView(clientHandshakeSecret_.data(), hl), "finished", {}, std::span(key.data(), hl));
    tls::hmac(md, ByteView(key.data(), hl), ByteView(th.data(), hl), expected);
    if (!std::ranges::equal(ByteView(expected.data(), hl), mb.rest())) {
      return unexpected(Error("client Finished does not verify"));
    }
    // The Finished must be the flight's last message.
    if (!msgs.empty()) return unexpected(Error("client sent handshake data after its Finished"));
    return before;
  }
  return unexpected(Error("no client Finished"));
}

// Uses the application write key installed at the end of respond, so it works once respond has
// succeeded.
Bytes ScriptedServer::seal(std::uint8_t type, ByteView content) { return sealRecord(appWrite_, type, content); }

Bytes ScriptedServer::sealHandshake(ByteView content) { return sealRecord(handshakeWrite_, 22, content); }

// --- TLS 1.2 ----------------------------------------------------------------------------------

Bytes ScriptedServer12::emit(Bytes msg) {
  // Same hook order as the TLS 1.3 flight: edit, hash, then breakAfterHash.
  if (edit) edit(msg[0], msg);
  transcript_.add(msg);
  if (breakAfterHash) breakAfterHash(msg[0], msg);
  return msg;
}

// fragment 0 gives each message its own record; otherwise messages are joined and cut every
// fragment bytes regardless of boundaries, so 250 bytes with fragment 100 give records of 100, 100
// and 50.
Bytes ScriptedServer12::pack(const std::vector<Bytes>& messages) const {
  Bytes out;
  if (fragment == 0) {
    for (const auto& m : messages) {
      const Bytes rec = plainRecord(22, m);
      out.insert(out.end(), rec.begin(), rec.end());
    }
    return out;
  }
  Bytes all;
  for (const auto& m : messages) all.insert(all.end(), m.begin(), m.end());
  for (std::size_t at = 0; at < all.size(); at += fragment) {
    const Bytes rec = plainRecord(22, ByteView(all).subspan(at, std::min(fragment, all.size() - at)));
    out.insert(out.end(), rec.begin(), rec.end());
  }
  return out;
}

Result<Bytes> ScriptedServer12::respond(ByteView clientHelloRecord) {
  auto ch = parse(clientHelloRecord);
  if (!ch) return unexpected(Error("unparsable ClientHello"));
  const tls::tls12::Suite* info = tls::tls12::findSuite(suite);
  const Loaded* loaded = load(certFile, keyFile);
  if (!loaded) return unexpected(Error("no certificate"));
  // The server's ECDHE key comes from the same key share code the client uses; share_ is kept for
  // finish.
  auto share = tls::makeKeyShare(group, systemRandom());
  if (!share) return unexpected(share.error());
  share_ = std::move(*share);
  clientRandom_ = ch->random;
  fillRandomOrAbort(systemRandom(), serverRandom_);
  // Writes the 8-byte marker over the last 8 bytes of the server random.
  if (downgradeMarker) std::memcpy(serverRandom_.data() + 24, "DOWNGRD\x01", 8);
  // An unknown suite still hashes with SHA-256 here, though finish then fails with "no such
  // suite".
  transcript_.select(info ? info->prfMd : EVP_sha256());
  transcript_.add(ch->message);

  std::vector<Bytes> flight;
  flight.push_back(emit(message(2, [&](ByteWriter& w) {
    w.u16(0x0303);
    w.bytes(serverRandom_);
    w.prefixed8([](ByteWriter& s) { s.zeros(32); });  // a session id of its own
    w.u16(suite);
    w.u8(0);
    w.prefixed16([&](ByteWriter& e) {
      for (const auto& [t, body] : extensions) {
        e.u16(t);
        e.prefixed16([&](ByteWriter& x) { x.bytes(body); });
      }
    });
  })));
  flight.push_back(emit(message(11, [&](ByteWriter& w) {
    w.prefixed24([&](ByteWriter& l) {
      for (const auto& d : loaded->ders) l.prefixed24([&](ByteWriter& c) { c.bytes(d); });
    });
  })));
  // A status message of status type 1 with placeholder text follows the certificate message.
  if (stapleStatus) {
    flight.push_back(emit(message(22, [](ByteWriter& w) {
      w.u8(1);
      w.prefixed24([](ByteWriter& r) { r.text("an OCSP response"); });
    })));
  }
  // Curve type 3, the named curve (curveOverride may announce another than the key was made for),
  // and the public key behind an 8-bit length.
  Bytes params;
  {
    ByteWriter w(params);
    w.u8(3);
    w.u16(curveOverride.value_or(group));
    w.prefixed8([&](ByteWriter& p) { p.bytes(share_->publicShare()); });
  }
  // The signature covers client random, server random and the parameters, in that order.
  Bytes signedData(clientRandom_.begin(), clientRandom_.end());
  signedData.insert(signedData.end(), serverRandom_.begin(), serverRandom_.end());
  signedData.insert(signedData.end(), params.begin(), params.end());
  const Bytes sig = signRaw(loaded->key.get(), signatureScheme, signedData);
  flight.push_back(emit(message(12, [&](ByteWriter& w) {
    w.bytes(params);
    w.u16(signatureScheme);
    w.prefixed16([&](ByteWriter& s) { s.bytes(sig); });
  })));
  // Test-supplied messages go just before the hello-done and enter the transcript like the rest.
  for (const auto& m : beforeServerHelloDone) flight.push_back(emit(m));
  flight.push_back(emit(message(14, [](ByteWriter&) {})));
  return pack(flight);
}

// Returns the server's closing records: an optional ticket, a ChangeCipherSpec, then the sealed
// Finished or an alert.
Result<Bytes> ScriptedServer12::finish(ByteView clientFlight) {
  const tls::tls12::Suite* info = tls::tls12::findSuite(suite);
  if (!info) return unexpected(Error("no such suite"));
  // The extended master secret is used when the server's own extension list contains type 23.
  const bool ems = std::ranges::any_of(extensions, [](const auto& e) { return e.first == 23; });
  tls::tls12::KeyBlock keys;
  ByteReader r(clientFlight);
  bool finished = false;
  while (!r.empty()) {
    std::uint8_t type = 0;
    std::uint16_t version = 0;
    ByteReader body;
    const std::size_t at = clientFlight.size() - r.remaining();
    if (!r.u8(type) || !r.u16(version) || !r.prefixed16(body)) return unexpected(Error("bad client record"));
    // ChangeCipherSpec switches reading to the client key; it must follow the key exchange, the
    // only place keys is filled.
    if (type == 20) {
      read_.setKey(*info, keys.clientKey, keys.clientIv);
      continue;
    }
    if (type != 22) return unexpected(errorf("client sent record type {}", type));
    Bytes plain(body.rest().begin(), body.rest().end());
    // After the switch each record is opened whole, header included.
    if (read_.active()) {
      Bytes rec(clientFlight.begin() + static_cast<std::ptrdiff_t>(at),
                clientFlight.begin() + static_cast<std::ptrdiff_t>(at + 5 + body.remaining()));
      auto opened = read_.open(rec);
      if (!opened) return unexpected(Error("client Finished record does not open"));
      plain.assign(opened->begin(), opened->end());
    }
    ByteReader msgs(plain);
    while (!msgs.empty()) {
      std::uint8_t mt = 0;
      ByteReader mb;
      const std::size_t mat = plain.size() - msgs.remaining();
      if (!msgs.u8(mt) || !msgs.prefixed24(mb)) return unexpected(Error("bad client handshake message"));
      const ByteView whole = ByteView(plain).subspan(mat, 4 + mb.remaining());
      // The client point sits behind an 8-bit length; the message enters the transcript before the
      // master secret, because the extended form hashes through it.
      if (mt == 16) {
        ByteReader point;
        if (!mb.prefixed8(point)) return unexpected(Error("bad ClientKeyExchange"));
        auto pms = share_->sharedSecret(point.rest());
        if (!pms) return unexpected(pms.error());
        transcript_.add(whole);
        if (ems) {
          std::array<std::uint8_t, tls::kMaxHashBytes> th{};
          const std::size_t hl = transcript_.current(th);
          tls::tls12::extendedMasterSecret(info->prfMd, *pms, ByteView(th.data(), hl), master_);
        } else {
          tls::tls12::masterSecret(info->prfMd, *pms, clientRandom_, serverRandom_, master_);
        }
        tls::tls12::deriveKeyBlock(*info, master_, clientRandom_, serverRandom_, keys);
      } else if (mt == 20) {
        std::array<std::uint8_t, tls::kMaxHashBytes> th{};
        const std::size_t hl = transcript_.current(th);
        std::array<std::uint8_t, 12> expected{};
        // Verify data covers the transcript without the client Finished; adding it afterward lets
        // the server Finished cover it.
        tls::tls12::finishedVerifyData(info->prfMd, master_, "client finished", ByteView(th.data(), hl), expected);
        if (!std::ranges::equal(expected, mb.rest())) return unexpected(Error("client Finished does not verify"));
        transcript_.add(whole);
        finished = true;
      } else {
        transcript_.add(whole);
      }
    }
  }
  if (!finished) return unexpected(Error("no client Finished"));
  Bytes out;
  // The ticket, with lifetime 7200 and placeholder contents, is packed as plaintext ahead of the
  // ChangeCipherSpec and enters the transcript.
  if (sendTicket) {
    const Bytes nst = emit(message(4, [](ByteWriter& w) {
      w.u32(7200);
      w.prefixed16([](ByteWriter& t) { t.text("opaque ticket"); });
    }));
    out = pack({nst});
  }
  out.insert(out.end(), {20, 3, 3, 0, 1, 1});
  // The write key is installed only after the ChangeCipherSpec, so the ticket above stays
  // unencrypted.
  write_.setKey(*info, keys.serverKey, keys.serverIv);
  std::array<std::uint8_t, tls::kMaxHashBytes> th{};
  const std::size_t hl = transcript_.current(th);
  std::array<std::uint8_t, 12> vd{};
  tls::tls12::finishedVerifyData(info->prfMd, master_, "server finished", ByteView(th.data(), hl), vd);
  const Bytes fin = emit(message(20, [&](ByteWriter& w) { w.bytes(vd); }));
  // The Finished enters the transcript either way; with alertInsteadOfFinished a sealed two-byte
  // alert takes its place.
  const Bytes rec = alertInsteadOfFinished ? seal(21, Bytes{2, 40}) : seal(22, fin);
  out.insert(out.end(), rec.begin(), rec.end());
  return out;
}

// The record reaches its final length before write_.seal gets it: the header, prefixBytes() of
// room, the content, and the rest of overhead() after it.
Bytes ScriptedServer12::seal(std::uint8_t type, ByteView content) {
  const std::size_t len = write_.overhead() + content.size();
  Bytes rec = {type, 3, 3, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  rec.resize(5 + write_.prefixBytes());
  rec.insert(rec.end(), content.begin(), content.end());
  rec.resize(5 + len);
  write_.seal(rec);
  return rec;
}

// Every record is opened with the read key, but only application-data plaintext is kept, joined in
// order.
Result<Bytes> ScriptedServer12::open(ByteView clientRecords) {
  Bytes out;
  ByteReader r(clientRecords);
  while (!r.empty()) {
    std::uint8_t type = 0;
    std::uint16_t version = 0;
    ByteReader body;
    const std::size_t at = clientRecords.size() - r.remaining();
    if (!r.u8(type) || !r.u16(version) || !r.prefixed16(body)) return unexpected(Error("bad client record"));
    Bytes rec(clientRecords.begin() + static_cast<std::ptrdiff_t>(at),
              clientRecords.begin() + static_cast<std::ptrdiff_t>(at + 5 + body.remaining()));
    auto plain = read_.open(rec);
    if (!plain) return unexpected(Error("client record does not open"));
    if (type == 23) out.insert(out.end(), plain->begin(), plain->end());
  }
  return out;
}

}  // namespace vestral::testing
