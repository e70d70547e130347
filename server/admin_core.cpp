/*
 * Builds what the operator commands print or write: connection URIs, the configuration text with
 * one more user, and a report on a certificate and its key. The configuration path parses the
 * JSON, checks that every number is an integer, edits the "users" list and perhaps adds "h2Path",
 * then writes the whole tree back through writeValue. The certificate path reads the PEM file once
 * into a leaf and the certificates after it. It then runs separate checks on the key, the validity
 * times, the host name and the chain, each appending its own line to the report's problems.
 * OpenSSL's error queue is cleared around calls whose failure is expected, so opensslError
 * describes the call just made.
 */
#include "admin_core.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "core/random.hpp"
#include "json/json.hpp"
#include "net/address.hpp"

namespace vestral::server::admin {
namespace {

// Characters left as they are inside a query value: RFC 3986 unreserved plus "/", ":" and "@",
// which a query may hold literally. "&", "=", "+", "#", "%" and the rest are encoded.
bool keepInQuery(unsigned char c) {
  // A space, any control byte and any byte above 0x7F fall through to false and are
  // percent-encoded.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/' || c == ':' || c == '@';
}

// Encodes byte by byte with uppercase hex, so a multibyte UTF-8 character becomes one escape per
// byte; for example "a b&c" becomes "a%20b%26c". Empty input gives an empty string.
std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (keepInQuery(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

void writeValue(json::Writer& w, const json::Value& v, std::string_view field);

// Every value of the server's file is a string, an integer, a list or an object; a number that
// is not an integer is written as the integer it must be, which the loader refuses before.
void writeValue(json::Writer& w, const json::Value& v, std::string_view field) {
  // `field` is the nearest object key above the value and is only used for readInt64's messages.
  switch (v.kind) {
    case json::Kind::kNull:
      w.null();
      break;
    case json::Kind::kBool:
      w.boolean(v.boolean);
      break;
    case json::Kind::kNumber: {
      // readInt64's status is not looked at here; addUserToConfigText runs checkNumbers over the
      // same tree first, so every number that reaches this point has already read as an int64.
      std::int64_t n = 0;
      (void)json::readInt64(v, field, n);
      w.integer(n);
      break;
    }
    case json::Kind::kString:
      w.string(v.text);
      break;
    case json::Kind::kArray:
      w.beginArray();
      // Array items keep the enclosing key as their field, so a number inside "users" is reported
      // under "users".
      for (const json::Value& item : v.items) writeValue(w, item, field);
      w.endArray();
      break;
    case json::Kind::kObject:
      w.beginObject();
      // Members are written in stored order, repeated keys included, so the rewrite keeps the
      // file's order and every duplicate.
      for (const json::Member& m : v.members) {
        w.key(m.key);
        writeValue(w, m.value, m.key);
      }
      w.endObject();
      break;
  }
}

// Checks every number first, so that nothing is silently changed by the rewrite.
Status checkNumbers(const json::Value& v, std::string_view field) {
  // Only number nodes are read; strings, booleans and null have no items or members, so both loops
  // below do nothing for them and success is returned.
  if (v.kind == json::Kind::kNumber) {
    std::int64_t n = 0;
    return json::readInt64(v, field, n);
  }
  // Recurses into array items under the parent's field and into object members under each member's
  // own key, stopping at the first number that does not read.
  for (const json::Value& item : v.items) {
    if (auto s = checkNumbers(item, field); !s) return s;
  }
  for (const json::Member& m : v.members) {
    if (auto s = checkNumbers(m.value, m.key); !s) return s;
  }
  // An empty Status is success, which is how callers test it with `!s`.
  return {};
}

// Deleters for unique_ptr, so each OpenSSL object is freed on every return path, early error
// returns included.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct StackFree {
  // Frees the stack together with every certificate in it, so certificates pushed onto it are
  // owned by the stack.
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Takes the earliest queued error and then clears the rest, so no later call sees stale entries;
// "no details" means the queue was empty.
std::string opensslError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "no details";
  // ERR_error_string_n writes at most this many bytes, the terminating NUL included, and cuts
  // longer texts.
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::string timeText(const ASN1_TIME* t) {
  // A memory BIO collects the printed time so it can be copied out into a std::string.
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // "?" stands in the report for a time that cannot be printed, so the field is never empty.
  if (!bio || ASN1_TIME_print(bio.get(), t) != 1) return "?";
  char* data = nullptr;
  // The memory data carries no terminating NUL, so the returned length bounds the copy, and the
  // copy must happen before the BIO is freed on return.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::vector<std::string> dnsNamesOf(X509* cert) {
  std::vector<std::string> names;
  // The decoded list belongs to this function and is freed with GENERAL_NAMES_free below; null
  // means the certificate has no subjectAltName extension.
  auto* sans =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (sans == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(sans, i);
    // IP, e-mail and other entry kinds are skipped; only DNS entries are listed.
    if (name->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = name->d.dNSName;
    // Copies by length rather than as a C string, so the entry's bytes are taken exactly as
    // stored.
    names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<std::size_t>(ASN1_STRING_length(s)));
  }
  GENERAL_NAMES_free(sans);
  return names;
}

bool namesHost(X509* cert, const std::string& host) {
  // An IP literal is matched against the IP entries; otherwise the host is matched as a DNS name
  // with OpenSSL's default matching flags.
  if (X509_check_ip_asc(cert, host.c_str(), 0) == 1) return true;
  return X509_check_host(cert, host.data(), host.size(), 0, nullptr) == 1;
}

std::string joined(const std::vector<std::string>& names) {
  // Stands in for an empty list so the "does not name the host" message still reads as a sentence.
  if (names.empty()) return "no DNS names";
  return fmt::format("{}", fmt::join(names, ", "));
}

// The chain as a client checks it: leaf, intermediates from the same file, trusted roots from
// SSL_CERT_FILE / SSL_CERT_DIR or the system's store. Times are checked separately.
std::string chainProblem(X509* leaf, STACK_OF(X509) * intermediates) {
  // set_default_paths loads the trusted roots named in the comment above; any failure while
  // setting up is reported as its own problem, not as a chain that fails.
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!store || !ctx || X509_STORE_set_default_paths(store.get()) != 1 ||
      X509_STORE_CTX_init(ctx.get(), store.get(), leaf, intermediates) != 1) {
    return fmt::format("cert: cannot set up chain verification: {}", opensslError());
  }
  // Times are skipped here because checkCertificate compares notBefore and notAfter with its own
  // `now`, so an expired certificate yields one problem rather than two.
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_NO_CHECK_TIME);
  // Verifies for a TLS server, so a leaf whose usage extensions exclude that purpose fails here.
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  if (X509_verify_cert(ctx.get()) == 1) return {};
  // A failed verification can leave entries on the queue; they are cleared so a later opensslError
  // does not report them, and the reason is taken from the context instead.
  ERR_clear_error();
  const int error = X509_STORE_CTX_get_error(ctx.get());
  return fmt::format(
      "cert: the chain does not verify against the trusted roots, so clients will refuse it: {}{}",
      X509_verify_cert_error_string(error),
      error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY
          ? " (the file must hold the intermediate certificates after the server's own)"
          : "");
}

// The first certificate of a PEM file, and the ones after it.
struct CertificateFile {
  // Null only while reading; readCertificateFile returns an error when no first certificate reads,
  // so a returned CertificateFile always has a leaf.
  X509Ptr leaf;
  // The stack is created with the struct, so it exists even when the file holds only the leaf; an
  // empty stack means no intermediates.
  std::unique_ptr<STACK_OF(X509), StackFree> rest{sk_X509_new_null()};
};

Result<CertificateFile> readCertificateFile(const std::string& path) {
  // Clears leftovers so the error texts below describe only this file's reads.
  ERR_clear_error();
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return unexpected(errorf("cannot read {}: {}", path, opensslError()));
  CertificateFile file;
  file.leaf.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!file.leaf) {
    return unexpected(errorf("{} holds no PEM certificate: {}", path, opensslError()));
  }
  // Pushes each further certificate in file order until a read returns null; the stack takes
  // ownership of each one.
  while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    sk_X509_push(file.rest.get(), next);
  }
  ERR_clear_error();  // the end of the file reads as an error
  return file;
}

}  // namespace

// Reads the whole file but lists the names of its first certificate only.
Result<std::vector<std::string>> certificateDnsNames(const std::string& certFile) {
  auto file = readCertificateFile(certFile);
  if (!file) return unexpected(file.error());
  return dnsNamesOf(file->leaf.get());
}

std::string connectionUri(const UriOptions& o, std::string_view uuid) {
  const bool ipv6 = o.host.find(':') != std::string::npos;
  std::string uri = fmt::format("vestral://{}{}{}:{}/{}?transport={}&fp={}", ipv6 ? "[" : "",
                                o.host, ipv6 ? "]" : "", o.port, uuid, queryEscape(o.transport),
                                queryEscape(o.fingerprint));
  // Only the exact transport "h2" adds a path; any other value leaves it out. The path keeps its
  // slashes because keepInQuery allows "/".
  if (o.transport == "h2") uri += "&path=" + queryEscape(o.h2Path);
  return uri;
}

// Splits with the same net helpers that the configuration loader applies to "listen", and prefixes
// either failure with the listen address.
Result<unsigned short> listenPort(std::string_view listen) {
  auto hp = net::splitHostPort(listen);
  if (!hp) return unexpected(wrapf(hp.error(), "listen address {}", listen));
  auto port = net::parsePort(hp->port);
  if (!port) return unexpected(wrapf(port.error(), "listen address {}", listen));
  return *port;
}

Result<std::string> randomH2Path() {
  // 12 bytes give 24 lowercase hex digits, a 29-character path; a failure of the system random
  // source is returned as the error and no path is made.
  std::array<std::uint8_t, 12> bytes{};
  if (auto s = fillRandom(systemRandom(), bytes); !s) return unexpected(s.error());
  std::string path = "/api/";
  for (const std::uint8_t b : bytes) path += fmt::format("{:02x}", b);
  return path;
}

Result<std::string> addUserToConfigText(std::string_view text, std::string_view uuid,
                                        std::string_view freshH2Path) {
  // Order matters: numbers are checked before any edit, so a number that is not an integer stops
  // the command with an error instead of being rewritten by writeValue.
  auto doc = json::parse(text);
  if (!doc) return unexpected(wrapf(doc.error(), "config"));
  if (doc->kind != json::Kind::kObject) return unexpected(Error("config: must be a JSON object"));
  if (auto s = checkNumbers(*doc, "config"); !s) return unexpected(wrapf(s.error(), "config"));

  // The member the loader reads: the last exact "users", else the last in another letter case.
  json::Value* users = nullptr;
  bool exact = false;
  // An exact "users" always wins, a later exact one replacing an earlier one, while a case-folded
  // match counts only until an exact one is seen; for keys "Users", "users", "USERS" the middle
  // one is chosen.
  for (json::Member& m : doc->members) {
    if (m.key == "users") {
      users = &m.value;
      exact = true;
    } else if (!exact && json::equalFold(m.key, "users")) {
      users = &m.value;
    }
  }
  // A missing list is appended as a null member at the end of the object and turned into an empty
  // list below.
  if (users == nullptr) {
    doc->members.push_back(json::Member{"users", {}, json::Value{}});
    // `users` points into doc->members, so it is only used before the "h2Path" push below, which
    // may reallocate the vector.
    users = &doc->members.back().value;
  }
  // Null becomes an empty list, so "users": null is treated as absent.
  if (users->kind == json::Kind::kNull) users->kind = json::Kind::kArray;
  if (users->kind != json::Kind::kArray) {
    // json::where formats the value's position in the text for the message.
    return unexpected(errorf("config: \"users\" at {} must be a list", json::where(users->pos)));
  }
  // A new installation is one without users and without its own path, before this user.
  const bool newInstallation =
      users->items.empty() && std::none_of(doc->members.begin(), doc->members.end(),
                                           [](const json::Member& m) { return m.key == "h2Path"; });
  // newInstallation is decided before the uuid is appended, since afterwards the list is never
  // empty; only an exact "h2Path" key counts as the installation's own path.
  json::Value entry;
  entry.kind = json::Kind::kString;
  entry.text = std::string(uuid);
  users->items.push_back(std::move(entry));
  // The fresh path goes in as the last member, after a "users" member added above.
  if (newInstallation) {
    json::Value path;
    path.kind = json::Kind::kString;
    path.text = std::string(freshH2Path);
    doc->members.push_back(json::Member{"h2Path", {}, std::move(path)});
  }

  // Two-space indentation; the added newline ends the file.
  json::Writer w("  ");
  writeValue(w, *doc, "config");
  return w.take() + "\n";
}

// Each check appends its own problem and the later checks still run, so one call can list several;
// only an unreadable certificate file stops early, since every later check needs the leaf.
CertificateReport checkCertificate(const CertificateCheck& check) {
  CertificateReport report;
  auto& problems = report.problems;
  ERR_clear_error();

  auto file = readCertificateFile(check.certFile);
  if (!file) {
    problems.push_back("cert: " + file.error().message());
    return report;
  }
  X509* leaf = file->leaf.get();
  report.dnsNames = dnsNamesOf(leaf);
  report.notBefore = timeText(X509_get0_notBefore(leaf));
  report.notAfter = timeText(X509_get0_notAfter(leaf));

  // A key file that cannot be opened leaves keyBio and key null and gives the same message as an
  // unparsable key.
  std::unique_ptr<BIO, BioFree> keyBio(BIO_new_file(check.keyFile.c_str(), "r"));
  std::unique_ptr<EVP_PKEY, KeyFree> key;
  if (keyBio) key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    problems.push_back(fmt::format("key: cannot read a PEM private key from {}: {}", check.keyFile,
                                   opensslError()));
  } else if (X509_check_private_key(leaf, key.get()) != 1) {
    // The mismatch leaves an error queued; clearing it keeps it out of the chain check's message.
    ERR_clear_error();
    problems.push_back(fmt::format("key: {} does not belong to the certificate in {}",
                                   check.keyFile, check.certFile));
  }
  // Runs only when the key was read, so an unreadable key gives one problem; S_IROTH is the
  // world-read bit, so mode 0644 is reported and 0640 is not.
  struct stat st {};
  if (key && ::stat(check.keyFile.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0) {
    problems.push_back(
        fmt::format("key: {} can be read by every user (mode {:04o}); make it 0600 or 0640",
                    check.keyFile, st.st_mode & 07777));
  }

  // X509_cmp_time takes a non-const pointer, hence the copy; it returns 0 when the certificate
  // time cannot be compared, and then neither problem below is added.
  std::time_t now = check.now;
  if (X509_cmp_time(X509_get0_notBefore(leaf), &now) > 0) {
    problems.push_back(fmt::format("cert: not valid before {}", report.notBefore));
  }
  if (X509_cmp_time(X509_get0_notAfter(leaf), &now) < 0) {
    problems.push_back(fmt::format("cert: expired on {}", report.notAfter));
  }

  // With a host given it must match; without one, any DNS name is enough, in line with the
  // header's rule that an empty host means the first DNS name.
  if (!check.host.empty()) {
    if (!namesHost(leaf, check.host)) {
      problems.push_back(fmt::format("cert: does not name the host {} (it names {})", check.host,
                                     joined(report.dnsNames)));
    }
  } else if (report.dnsNames.empty()) {
    problems.push_back(
        "cert: names no DNS host (no subjectAltName DNS entry); clients check the name, so give "
        "the host with --host or use a certificate for it");
  }

  // Runs last and apart from the key and time checks, so a chain problem is listed alongside them.
  if (auto p = chainProblem(leaf, file->rest.get()); !p.empty()) {
    problems.push_back(std::move(p));
  }
  return report;
}

}  // namespace vestral::server::admin
