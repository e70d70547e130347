// A real TLS server (in-process OpenSSL) answers every profile's hello with a ServerHello, and a
// retried hello after its HelloRetryRequest too. Key shares are real keys; only the server's first
// answer matters here, the handshake itself is the engine's.
#include <memory>

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "tls/hello/hello_test_util.hpp"

namespace vestral::tls::testing {
namespace {

// One overload per OpenSSL type, so Owned<T> calls the matching free function. unique_ptr never
// invokes the deleter on null.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(SSL* p) const { SSL_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// EC keys need a curve name and X25519 takes none, hence the two calls.
Owned<EVP_PKEY> generate(const char* type, const char* curve = nullptr) {
  return Owned<EVP_PKEY>(curve ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve)
                               : EVP_PKEY_Q_keygen(nullptr, nullptr, type));
}

// OpenSSL allocates the encoding and returns its length; the bytes are copied out before the
// buffer is released with OPENSSL_free.
Bytes publicKey(EVP_PKEY* key) {
  unsigned char* buf = nullptr;
  const std::size_t n = EVP_PKEY_get1_encoded_public_key(key, &buf);
  Bytes out(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

// Each call makes a fresh key pair and keeps only the public half. Only the server's first answer
// is read, so the private key is never needed. A group not listed here gets an empty share.
Bytes realShare(std::uint16_t group, RandomSource& random) {
  switch (group) {
    case kGroupX25519:
      return publicKey(generate("X25519").get());
    case kGroupSecp256r1:
      return publicKey(generate("EC", "P-256").get());
    case kGroupSecp384r1:
      return publicKey(generate("EC", "P-384").get());
    // The share is 1184 random bytes followed by a 32-byte X25519 public key, 1216 bytes in all.
    case kGroupX25519MLKEM768: {
      // The server here does not know the hybrid group; its share only has to be well formed.
      Bytes share(1184);
      fillRandomOrAbort(random, share);
      const Bytes x = publicKey(generate("X25519").get());
      share.insert(share.end(), x.begin(), x.end());
      return share;
    }
    default:
      return {};
  }
}

// A self-signed P-256 certificate with CN example.com, valid from one hour before now to one hour
// after, signed with SHA-256. The groups argument is OpenSSL's colon-separated list and limits
// which key shares the server accepts; TLS 1.2 is the lowest version it takes.
Owned<SSL_CTX> serverContext(const char* groups) {
  Owned<EVP_PKEY> key = generate("EC", "P-256");
  Owned<X509> cert(X509_new());
  // X.509 version numbers are zero-based, so 2 means a v3 certificate.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("example.com"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  X509_sign(cert.get(), key.get(), EVP_sha256());

  Owned<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_use_certificate(ctx.get(), cert.get());
  SSL_CTX_use_PrivateKey(ctx.get(), key.get());
  SSL_CTX_set1_groups_list(ctx.get(), groups);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  return ctx;
}

// version starts from the legacy field and is replaced by supported_versions when present. group
// is the first two bytes of key_share, which both a ServerHello and a HelloRetryRequest start with
// the group.
struct ServerHello {
  bool retryRequest = false;
  std::uint16_t cipherSuite = 0;
  std::uint16_t version = 0;
  std::uint16_t group = 0;
};

// Feeds one record to the server and reads the ServerHello (or HelloRetryRequest) it answers with.
std::optional<ServerHello> exchange(SSL* ssl, const Bytes& record) {
  // One record, one handshake step. After answering, the server waits for more client data, so
  // WANT_READ is the normal outcome; any other error means the hello was refused.
  BIO_write(SSL_get_rbio(ssl), record.data(), static_cast<int>(record.size()));
  const int rc = SSL_do_handshake(ssl);
  if (rc <= 0 && SSL_get_error(ssl, rc) != SSL_ERROR_WANT_READ) return std::nullopt;
  // Reads whatever the server wrote in a single read of up to 64 KiB; only the first record is
  // parsed.
  Bytes out(64 * 1024);
  const int n = BIO_read(SSL_get_wbio(ssl), out.data(), static_cast<int>(out.size()));
  if (n <= 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));

  static constexpr std::uint8_t kRetryRandom[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11,
                                                    0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
                                                    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e,
                                                    0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};
  ByteReader r(out), fragment, body, sid, exts;
  std::uint8_t contentType = 0, msgType = 0, compression = 0;
  std::uint16_t recordVersion = 0;
  ByteView random;
  ServerHello sh;
  // Requires a handshake record (0x16) holding message type 2. Any short read or other type ends
  // the exchange with nullopt; a HelloRetryRequest passes too, because it has the same shape.
  if (!r.u8(contentType) || contentType != 0x16 || !r.u16(recordVersion) ||
      !r.prefixed16(fragment) || !fragment.u8(msgType) || msgType != 2 ||
      !fragment.prefixed24(body) || !body.u16(sh.version) || !body.bytes(32, random) ||
      !body.prefixed8(sid) || !body.u16(sh.cipherSuite) || !body.u8(compression) ||
      !body.prefixed16(exts)) {
    return std::nullopt;
  }
  // An answer whose random equals kRetryRandom counts as a HelloRetryRequest.
  sh.retryRequest = std::equal(random.begin(), random.end(), kRetryRandom);
  // Broken extension framing yields nullopt. Unknown extension types are skipped.
  while (!exts.empty()) {
    std::uint16_t type = 0;
    ByteReader data;
    if (!exts.u16(type) || !exts.prefixed16(data)) return std::nullopt;
    if (type == 0x002b) data.u16(sh.version);
    if (type == 0x0033) data.u16(sh.group);
  }
  return sh;
}

// A fresh server per hello, with memory BIOs for input and output. Accept state makes the first
// handshake step read a ClientHello.
Owned<SSL> newServer(SSL_CTX* ctx) {
  Owned<SSL> ssl(SSL_new(ctx));
  SSL_set_bio(ssl.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  SSL_set_accept_state(ssl.get());
  return ssl;
}

// Like placeholderInputs, but with real public keys, one for each group in
// builder.keyShareGroups(). The random, session id and keys all come from the same seeded source,
// so each seed replays the same run.
HelloInputs realInputs(const HelloBuilder& builder, RandomSource& random, std::string serverName) {
  HelloInputs in;
  in.serverName = std::move(serverName);
  fillRandomOrAbort(random, in.random);
  in.sessionId.resize(32);
  fillRandomOrAbort(random, in.sessionId);
  for (auto g : builder.keyShareGroups()) in.keyShares.push_back({g, realShare(g, random)});
  return in;
}

// The server takes X25519, P-256 and P-384. Every profile is tried for 25 seeds with a host name
// and an IP literal, both on one builder. Each answer must be TLS 1.3 with no retry, choosing a
// suite and a group that the offer lists.
TEST(OpenSslServer, AnswersEveryProfileWithServerHello) {
  Owned<SSL_CTX> ctx = serverContext("X25519:P-256:P-384");
  for (auto profile : {ProfileId::kChrome, ProfileId::kFirefox, ProfileId::kSafari,
                       ProfileId::kEdge, ProfileId::kRandom, ProfileId::kChrome156,
                       ProfileId::kFirefox153}) {
    for (std::uint64_t seed = 1; seed <= 25; ++seed) {
      SCOPED_TRACE(fmt::format("profile {} seed {}", static_cast<int>(profile), seed));
      SeededRandom random(seed);
      auto builder = makeHelloBuilder(profile, random);
      for (const char* name : {"example.com", "127.0.0.1"}) {
        auto message = builder->build(realInputs(*builder, random, name));
        ASSERT_TRUE(message);
        auto ssl = newServer(ctx.get());
        const auto sh = exchange(ssl.get(), wrapRecord(*message));
        ASSERT_TRUE(sh) << "no ServerHello";
        EXPECT_FALSE(sh->retryRequest);
        EXPECT_EQ(sh->version, 0x0304);
        const auto& offer = builder->offer();
        EXPECT_NE(std::find(offer.cipherSuites.begin(), offer.cipherSuites.end(), sh->cipherSuite),
                  offer.cipherSuites.end());
        EXPECT_NE(std::find(offer.keyShareGroups.begin(), offer.keyShareGroups.end(), sh->group),
                  offer.keyShareGroups.end());
      }
    }
  }
}

// Each profile must handle the retry path. The first hello must draw a HelloRetryRequest naming
// P-384; the same builder then builds again with a single P-384 share, and the same server
// connection must accept that hello.
TEST(OpenSslServer, AcceptsTheRetriedHelloAfterHelloRetryRequest) {
  // The server takes only P-384, for which no profile sends a share at first.
  Owned<SSL_CTX> ctx = serverContext("P-384");
  for (auto profile :
       {ProfileId::kChrome, ProfileId::kFirefox, ProfileId::kSafari, ProfileId::kEdge,
        ProfileId::kChrome156, ProfileId::kFirefox153}) {
    for (std::uint64_t seed = 1; seed <= 10; ++seed) {
      SCOPED_TRACE(fmt::format("profile {} seed {}", static_cast<int>(profile), seed));
      SeededRandom random(seed);
      auto builder = makeHelloBuilder(profile, random);
      HelloInputs in = realInputs(*builder, random, "example.com");
      auto first = builder->build(in);
      ASSERT_TRUE(first);
      auto ssl = newServer(ctx.get());
      const auto hrr = exchange(ssl.get(), wrapRecord(*first));
      ASSERT_TRUE(hrr);
      ASSERT_TRUE(hrr->retryRequest);
      ASSERT_EQ(hrr->group, kGroupSecp384r1);

      // Only the shares change; the random, session id and server name stay as in the first hello.
      in.keyShares = {{hrr->group, realShare(hrr->group, random)}};
      auto second = builder->build(in);
      ASSERT_TRUE(second) << second.error().message();
      const auto sh = exchange(ssl.get(), wrapRecord(*second));
      ASSERT_TRUE(sh) << "retried hello refused";
      EXPECT_FALSE(sh->retryRequest);
      EXPECT_EQ(sh->group, kGroupSecp384r1);
      // The server must keep the suite it chose in the HelloRetryRequest.
      EXPECT_EQ(sh->cipherSuite, hrr->cipherSuite);
    }
  }
}

}  // namespace
}  // namespace vestral::tls::testing
