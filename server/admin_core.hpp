// The pure parts of vestral-server's operator commands (uri, genuser, check): connection URIs,
// adding a user to the configuration text, and what a certificate and key say about themselves.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vestral::server::admin {

// What a connection URI carries besides the user.
struct UriOptions {
  std::string host;  // DNS name, IPv4 or IPv6 address (without brackets)
  unsigned short port = 443;
  std::string fingerprint = "chrome";
  std::string transport = "h2";  // "raw" or "h2"
  std::string h2Path = "/api/v1/sync";
};

// "vestral://host:port/uuid?transport=h2&fp=chrome&path=/api/v1/sync"; an IPv6 host goes in
// brackets, query values are percent-encoded where they would change the query's meaning. The raw
// carrier has no HTTP/2 path, so its URIs carry none.
std::string connectionUri(const UriOptions& options, std::string_view uuid);

// The port of a listen address ("0.0.0.0:443", "[::]:8443").
Result<unsigned short> listenPort(std::string_view listen);

// The configuration text with `uuid` appended to its "users" list (created when absent or null),
// written again with two-space indentation. Members keep their order and values. A file with no
// users yet and no "h2Path" is a new installation: it also gets `freshH2Path`, so its HTTP/2
// tunnel path is not the well-known default.
Result<std::string> addUserToConfigText(std::string_view text, std::string_view uuid,
                                        std::string_view freshH2Path);

// A random HTTP/2 tunnel path for a new installation: "/api/" and 24 hex digits.
Result<std::string> randomH2Path();

// The subjectAltName DNS entries of the certificate file's first certificate, in order.
Result<std::vector<std::string>> certificateDnsNames(const std::string& certFile);

// What the certificate file's first certificate and the key file hold, read with OpenSSL.
struct CertificateReport {
  std::vector<std::string> dnsNames;  // subjectAltName DNS entries, in order
  std::string notBefore;              // as OpenSSL prints them ("Jan  2 03:04:05 2027 GMT")
  std::string notAfter;
  std::vector<std::string> problems;  // empty: good
};

struct CertificateCheck {
  std::string certFile;
  std::string keyFile;
  std::string host;  // empty: the certificate's first DNS name
  std::time_t now = 0;
};

// Reads both files and lists every problem a client or the server would meet: unreadable files,
// a key that does not belong to the certificate, a certificate not valid at `now`, one that does
// not name the host, a chain that does not verify against the trusted roots (SSL_CERT_FILE or the
// system's), a key file other users can read.
CertificateReport checkCertificate(const CertificateCheck& check);

}  // namespace vestral::server::admin
