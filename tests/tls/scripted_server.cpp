#include "scripted_server.hpp"

#include <cstdio>
#include <cstring>

#include <brotli/encode.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <zlib.h>
#include <zstd.h>

#include "tls/mlkem768.hpp"

namespace vestral::testing {
namespace {

struct ClientHelloView {
  Bytes message;  // the handshake message
  Bytes sessionId;
  std::vector<std::pair<std::uint16_t, Bytes>> keyShares;
};

std::optional<ClientHelloView> parse(ByteView record) {
  ClientHelloView v;
  ByteReader r(record), body, hello, sid, suites, comp, exts;
  std::uint8_t type = 0;
  std::uint16_t version = 0;
  ByteView random;
  if (!r.u8(type) || !r.u16(version) || !r.prefixed16(body)) return std::nullopt;
  v.message.assign(body.rest().begin(), body.rest().end());
  std::uint8_t hsType = 0;
  if (!body.u8(hsType) || !body.prefixed24(hello)) return std::nullopt;
  if (!hello.u16(version) || !hello.bytes(32, random) || !hello.prefixed8(sid) || !hello.prefixed16(suites) ||
      !hello.prefixed8(comp) || !hello.prefixed16(exts)) {
    return std::nullopt;
  }
  v.sessionId.assign(sid.rest().begin(), sid.rest().end());
  while (!exts.empty()) {
    std::uint16_t t = 0;
    ByteReader e;
    if (!exts.u16(t) || !exts.prefixed16(e)) return std::nullopt;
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

Bytes message(std::uint8_t type, const std::function<void(ByteWriter&)>& body) {
  Bytes m;
  ByteWriter w(m);
  w.u8(type);
  w.prefixed24(body);
  return m;
}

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

Bytes sign(EVP_PKEY* key, std::uint16_t scheme, ByteView transcriptHash) {
  static constexpr std::string_view kContext = "TLS 1.3, server CertificateVerify";
  Bytes content;
  ByteWriter w(content);
  for (int i = 0; i < 64; ++i) w.u8(0x20);
  w.text(kContext);
  w.u8(0);
  w.bytes(transcriptHash);
  const EVP_MD* md = nullptr;
  bool pss = false;
  switch (scheme) {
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
  EVP_DigestSign(ctx.get(), nullptr, &n, content.data(), content.size());
  Bytes sig(n);
  EVP_DigestSign(ctx.get(), sig.data(), &n, content.data(), content.size());
  sig.resize(n);
  return sig;
}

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

Result<Bytes> ScriptedServer::respond(ByteView clientHelloRecord) {
  auto ch = parse(clientHelloRecord);
  if (!ch) return unexpected(Error("unparsable ClientHello"));
  const tls::SuiteInfo* info = tls::findSuite(suite);
  Bytes serverShare, secret;
  for (const auto& [g, key] : ch->keyShares) {
    if (g != group) continue;
    if (g == 0x001d) {
      std::tie(serverShare, secret) = x25519(key);
    } else if (g == 0x11ec) {
      std::array<std::uint8_t, 32> m{};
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

  tls::TranscriptHash transcript;
  transcript.select(info->md);
  transcript.add(ch->message);
  Bytes flight;
  Bytes pendingPlain;  // handshake bytes waiting to be sealed into one record
  auto emit = [&](Bytes msg) {
    if (edit) edit(msg[0], msg);
    transcript.add(msg);
    if (breakAfterHash) breakAfterHash(msg[0], msg);
    return msg;
  };

  Bytes sh = emit(message(2, [&](ByteWriter& w) {
    w.u16(0x0303);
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
  EVP_Digest(nullptr, 0, empty.data(), &en, md, nullptr);
  tls::hkdfExtract(md, {}, ByteView(zeros.data(), hl), std::span(early.data(), hl));
  tls::hkdfExpandLabel(md, ByteView(early.data(), hl), "derived", ByteView(empty.data(), hl), std::span(derived.data(), hl));
  tls::hkdfExtract(md, ByteView(derived.data(), hl), secret, std::span(hs.data(), hl));
  transcript.current(th);
  tls::hkdfExpandLabel(md, ByteView(hs.data(), hl), "c hs traffic", ByteView(th.data(), hl), std::span(cHs.data(), hl));
  tls::hkdfExpandLabel(md, ByteView(hs.data(), hl), "s hs traffic", ByteView(th.data(), hl), std::span(sHs.data(), hl));
  handshakeWrite_.setKey(*info, ByteView(sHs.data(), hl));

  Bytes ee = emit(message(8, [&](ByteWriter& w) {
    w.prefixed16([&](ByteWriter& e) {
      for (const auto& [t, body] : encryptedExtensions) {
        e.u16(t);
        e.prefixed16([&](ByteWriter& x) { x.bytes(body); });
      }
    });
  }));
  if (coalesceServerHelloWithEncryptedExtensions) {
    Bytes both = sh;
    both.insert(both.end(), ee.begin(), ee.end());
    flight = plainRecord(22, both);
  } else {
    flight = plainRecord(22, sh);
    flight.insert(flight.end(), {20, 3, 3, 0, 1, 1});
    pendingPlain = ee;
  }

  // Certificate chain and key.
  std::vector<Bytes> ders;
  tls::PkeyPtr key;
  if (FILE* f = std::fopen(certFile.c_str(), "r")) {
    while (X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
      unsigned char* p = nullptr;
      const int n = i2d_X509(x, &p);
      ders.emplace_back(p, p + n);
      OPENSSL_free(p);
      X509_free(x);
    }
    std::fclose(f);
  }
  if (FILE* f = std::fopen(keyFile.c_str(), "r")) {
    key.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
  }
  if (ders.empty() || !key) return unexpected(Error("no certificate"));
  Bytes certBody;
  {
    ByteWriter w(certBody);
    w.u8(0);
    w.prefixed24([&](ByteWriter& l) {
      for (const auto& d : ders) {
        l.prefixed24([&](ByteWriter& c) { c.bytes(d); });
        l.u16(0);
      }
    });
  }
  Bytes certMsg;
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

  transcript.current(th);
  const Bytes sig = sign(key.get(), signatureScheme, ByteView(th.data(), hl));
  Bytes cv = emit(message(15, [&](ByteWriter& w) {
    w.u16(signatureScheme);
    w.prefixed16([&](ByteWriter& s) { s.bytes(sig); });
  }));
  pendingPlain.insert(pendingPlain.end(), cv.begin(), cv.end());

  std::array<std::uint8_t, tls::kMaxHashBytes> fk{}, vd{};
  transcript.current(th);
  tls::hkdfExpandLabel(md, ByteView(sHs.data(), hl), "finished", {}, std::span(fk.data(), hl));
  tls::hmac(md, ByteView(fk.data(), hl), ByteView(th.data(), hl), vd);
  Bytes fin = emit(message(20, [&](ByteWriter& w) { w.bytes(ByteView(vd.data(), hl)); }));
  pendingPlain.insert(pendingPlain.end(), fin.begin(), fin.end());

  for (std::size_t at = 0; at < pendingPlain.size(); at += 16384) {
    const Bytes rec = sealRecord(handshakeWrite_, 22,
                                 ByteView(pendingPlain).subspan(at, std::min<std::size_t>(16384, pendingPlain.size() - at)));
    flight.insert(flight.end(), rec.begin(), rec.end());
  }

  std::array<std::uint8_t, tls::kMaxHashBytes> derived2{}, master{}, sAp{};
  tls::hkdfExpandLabel(md, ByteView(hs.data(), hl), "derived", ByteView(empty.data(), hl), std::span(derived2.data(), hl));
  tls::hkdfExtract(md, ByteView(derived2.data(), hl), ByteView(zeros.data(), hl), std::span(master.data(), hl));
  transcript.current(th);
  tls::hkdfExpandLabel(md, ByteView(master.data(), hl), "s ap traffic", ByteView(th.data(), hl), std::span(sAp.data(), hl));
  appWrite_.setKey(*info, ByteView(sAp.data(), hl));
  return flight;
}

Bytes ScriptedServer::seal(std::uint8_t type, ByteView content) { return sealRecord(appWrite_, type, content); }

Bytes ScriptedServer::sealHandshake(ByteView content) { return sealRecord(handshakeWrite_, 22, content); }

}  // namespace vestral::testing
