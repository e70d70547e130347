// Throw-away certificates made with libcrypto for the TLS tests: a CA, leaves of every key type,
// expired ones, and a CA bundle file for SSL_CERT_FILE.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace vestral::testing {

enum class KeyType { kRsa2048, kP256, kP384, kEd25519 };

struct CertFiles {
  std::string cert;  // PEM: leaf then issuer
  std::string key;   // PEM private key
};

class TestPki {
 public:
  // Creates a CA in a fresh temporary directory.
  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // A leaf for `dnsNames` and `ipAddresses`, valid from now-1h until now+`validFor` (negative: expired).
  CertFiles leaf(const std::string& name, KeyType type, std::vector<std::string> dnsNames,
                 std::vector<std::string> ipAddresses = {},
                 std::chrono::hours validFor = std::chrono::hours(24 * 30));
  // A leaf signed by a CA that is not in the bundle.
  CertFiles foreignLeaf(const std::string& name, std::vector<std::string> dnsNames);
  // PEM file holding only this PKI's CA certificate.
  const std::string& caFile() const { return caFile_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  struct Impl;
  Impl* impl_;
  std::filesystem::path dir_;
  std::string caFile_;
};

// Sets SSL_CERT_FILE to the CA bundle for the lifetime of the object.
class ScopedCertFile {
 public:
  explicit ScopedCertFile(const std::string& file);
  ~ScopedCertFile();

 private:
  std::string old_;
  bool had_ = false;
};

}  // namespace vestral::testing
