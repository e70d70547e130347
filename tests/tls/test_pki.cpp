/*
 * Builds a throw-away PKI with libcrypto inside a fresh temporary directory that the destructor
 * removes. The constructor makes two self-signed P-256 CAs, and only the first is written to
 * caFile. leaf signs a new key with that CA, while foreignLeaf signs with the other one. Each leaf
 * is written as a PEM chain, leaf then its CA, plus an unencrypted PEM key. Impl owns the CA keys
 * and certificates for the object's lifetime. ScopedCertFile sets SSL_CERT_FILE and restores its
 * earlier value on destruction.
 */
#include "test_pki.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace vestral::testing {
namespace {

// EVP_PKEY_Q_keygen is variadic: RSA takes the bit count as a size_t, hence the cast, while EC
// takes the curve name. The trailing nullptr is reached only for a value outside the enum.
EVP_PKEY* newKey(KeyType type) {
  switch (type) {
    case KeyType::kRsa2048: return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    case KeyType::kP256: return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    case KeyType::kP384: return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
    case KeyType::kEd25519: return EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  }
  return nullptr;
}

// The issuer goes into the context so that "keyid:always" can copy the issuer's subject key
// identifier. "hash" reads the subject's public key, so the key must be set before this is called.
// X509_add_ext stores a copy, so the local extension is freed.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Signs `key`'s certificate with `issuerKey` (self-signed when issuer is null).
X509* makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey, bool ca,
               const std::string& san, long notBeforeSecs, long notAfterSecs) {
  // Serials start at 1001 and rise across every certificate made in the process, so no two
  // certificates from one issuer share a serial.
  static long serial = 1000;
  X509* cert = X509_new();
  // Version field 2 is X.509 v3, which is needed for the extensions below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
  // Both times are offsets in seconds from now. For example, -3600 and 86400*365 give a window
  // from an hour ago to a year ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), notBeforeSecs);
  X509_gmtime_adj(X509_getm_notAfter(cert), notAfterSecs);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  // A self-signed certificate is its own issuer for the extension context and gets no authority
  // key identifier.
  X509* iss = issuer ? issuer : cert;
  if (ca) {
    addExt(cert, iss, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(cert, iss, NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert, iss, NID_ext_key_usage, "serverAuth");
    if (!san.empty()) addExt(cert, iss, NID_subject_alt_name, san);
  }
  addExt(cert, iss, NID_subject_key_identifier, "hash");
  if (issuer) addExt(cert, iss, NID_authority_key_identifier, "keyid:always");
  // Ed25519 signs the message directly and must be given a null digest. Every other key type signs
  // with SHA-256.
  const EVP_MD* md = EVP_PKEY_get_base_id(issuerKey) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  X509_sign(cert, issuerKey, md);
  return cert;
}

void writePem(const std::string& path, const std::vector<X509*>& certs) {
  FILE* f = std::fopen(path.c_str(), "w");
  for (X509* c : certs) PEM_write_X509(f, c);
  std::fclose(f);
}

void writeKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

}  // namespace

struct TestPki::Impl {
  EVP_PKEY* caKey = nullptr;
  X509* ca = nullptr;
  EVP_PKEY* otherKey = nullptr;
  X509* other = nullptr;
  ~Impl() {
    X509_free(ca);
    EVP_PKEY_free(caKey);
    X509_free(other);
    EVP_PKEY_free(otherKey);
  }
};

// mkdtemp overwrites the XXXXXX in place, which is why tmpl's buffer is passed and then stored as
// dir_. The CA's one-hour back-dating absorbs small clock differences.
TestPki::TestPki() : impl_(new Impl) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vestral-pki-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  impl_->caKey = newKey(KeyType::kP256);
  impl_->ca = makeCert(impl_->caKey, "vestral test CA", nullptr, impl_->caKey, true, "", -3600, 86400L * 365);
  impl_->otherKey = newKey(KeyType::kP256);
  impl_->other = makeCert(impl_->otherKey, "vestral foreign CA", nullptr, impl_->otherKey, true, "", -3600, 86400L * 365);
  caFile_ = (dir_ / "ca.pem").string();
  writePem(caFile_, {impl_->ca});
}

// The error_code overload keeps remove_all from throwing inside a destructor.
TestPki::~TestPki() {
  delete impl_;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

static std::string sanText(const std::vector<std::string>& dns, const std::vector<std::string>& ips) {
  std::string san;
  for (const auto& d : dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& i : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
  return san;
}

CertFiles TestPki::leaf(const std::string& name, KeyType type, std::vector<std::string> dnsNames,
                        std::vector<std::string> ipAddresses, std::chrono::hours validFor) {
  EVP_PKEY* key = newKey(type);
  const long after = static_cast<long>(std::chrono::seconds(validFor).count());
  // An expired certificate was valid for a day that has passed.
  const long before = after < 0 ? after - 86400 : -3600;
  X509* cert = makeCert(key, name, impl_->ca, impl_->caKey, false, sanText(dnsNames, ipAddresses), before, after);
  CertFiles files{(dir_ / (name + ".crt")).string(), (dir_ / (name + ".key")).string()};
  // The chain file holds the leaf followed by the CA, so a server using it sends both.
  writePem(files.cert, {cert, impl_->ca});
  writeKey(files.key, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return files;
}

CertFiles TestPki::foreignLeaf(const std::string& name, std::vector<std::string> dnsNames) {
  EVP_PKEY* key = newKey(KeyType::kP256);
  // Signed by the second CA, which is never written to caFile, so a client trusting only caFile
  // cannot build a path for this leaf.
  X509* cert = makeCert(key, name, impl_->other, impl_->otherKey, false, sanText(dnsNames, {}), -3600, 86400L * 30);
  CertFiles files{(dir_ / (name + ".crt")).string(), (dir_ / (name + ".key")).string()};
  writePem(files.cert, {cert, impl_->other});
  writeKey(files.key, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return files;
}

// Remembers whether SSL_CERT_FILE was set and its value, so the destructor can restore or unset
// it.
ScopedCertFile::ScopedCertFile(const std::string& file) {
  if (const char* v = std::getenv("SSL_CERT_FILE")) {
    had_ = true;
    old_ = v;
  }
  setenv("SSL_CERT_FILE", file.c_str(), 1);
}

ScopedCertFile::~ScopedCertFile() {
  if (had_) {
    setenv("SSL_CERT_FILE", old_.c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
}

}  // namespace vestral::testing
