/*
 * Runs the operator subcommands uri, genuser and check. run picks a handler from argv[1],
 * parseOptions turns the remaining flags into Options, and the handler loads the configuration and
 * reports to stdout and stderr. uriOptionsFor derives the port from the listen address and the
 * host from --host or the certificate's first DNS name. genuser edits the configuration text,
 * parses the result as the server would, and only then swaps the file in with replaceFile, so a
 * failure before that step leaves the file as it was.
 */
#include "admin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "admin_core.hpp"
#include "auth/uuid.hpp"
#include "config.hpp"
#include "dialer/dialer.hpp"
#include "ssl_conn.hpp"

namespace vestral::server::admin {

// Begins with a newline; run prints it from the second character, right after its own newline.
const char* const kUsage =
    "\n"
    "Operator commands:\n"
    "  vestral-server uri -c <config.json> [--host NAME] [--fp PROFILE] [--transport raw|h2]\n"
    "      prints one connection URI per user for `vestral setup`; the host defaults to the\n"
    "      certificate's first DNS name, the profile to chrome, the transport to h2\n"
    "  vestral-server genuser -c <config.json> [--host NAME] [--fp PROFILE] [--transport raw|h2]\n"
    "      adds a new user to the file and prints its connection URI\n"
    "  vestral-server check -c <config.json> [--host NAME]\n"
    "      checks the file, the certificate and the key; exit status 1 lists the problems\n";

namespace {

// The defaults match the usage text; an empty host means the certificate's first DNS name is used.
struct Options {
  std::string config;
  std::string host;
  std::string fingerprint = "chrome";
  std::string transport = "h2";
};

// Every option consumes the next argument as its value, and a repeated option overwrites the
// earlier one. --fp and --transport are refused for check. For "-c a.json --host [::1]" the config
// is a.json and the host is ::1 once the brackets are stripped; "[]" becomes an empty host and so
// falls back to the certificate.
Result<Options> parseOptions(std::string_view command, std::span<char* const> args) {
  Options o;
  const bool uriOptions = command != "check";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    std::string* target = nullptr;
    if (arg == "-c" || arg == "--config") {
      target = &o.config;
    } else if (arg == "--host") {
      target = &o.host;
    } else if (uriOptions && arg == "--fp") {
      target = &o.fingerprint;
    } else if (uriOptions && arg == "--transport") {
      target = &o.transport;
    } else {
      return unexpected(errorf("{}: unknown option {}", command, arg));
    }
    // An option given as the last argument, with no value after it, is an error.
    if (i + 1 >= args.size()) return unexpected(errorf("{}: {} needs a value", command, arg));
    *target = args[++i];
  }
  if (o.config.empty()) return unexpected(errorf("{}: -c <config.json> is required", command));
  if (o.host.starts_with('[') && o.host.ends_with(']'))
    o.host = o.host.substr(1, o.host.size() - 2);
  if (o.transport != "raw" && o.transport != "h2") {
    return unexpected(errorf("{}: --transport must be raw or h2, not {}", command, o.transport));
  }
  if (!dialer::profileMap.contains(o.fingerprint)) {
    std::string names;
    // Lists the accepted names, comma-separated, in the map's iteration order.
    for (const auto& [name, id] : dialer::profileMap) names += (names.empty() ? "" : ", ") + name;
    return unexpected(
        errorf("{}: unknown fingerprint profile {} (one of {})", command, o.fingerprint, names));
  }
  return o;
}

Result<std::string> readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return unexpected(errorf("read {}: {}", path, std::strerror(errno)));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The URI options for a loaded configuration: the host from --host or the certificate.
Result<UriOptions> uriOptionsFor(const Options& o, const ServerConfig& cfg) {
  UriOptions u;
  // The listen address must yield a port, even when --host is given.
  auto port = listenPort(cfg.listen);
  if (!port) return unexpected(port.error());
  u.port = *port;
  u.fingerprint = o.fingerprint;
  u.transport = o.transport;
  u.h2Path = cfg.h2Path;
  u.host = o.host;
  if (u.host.empty()) {
    auto names = certificateDnsNames(cfg.cert);
    if (!names) return unexpected(wrapf(names.error(), "the host clients connect to"));
    if (names->empty()) {
      return unexpected(errorf(
          "the certificate {} names no DNS host: give the host clients connect to with --host",
          cfg.cert));
    }
    u.host = names->front();
  }
  return u;
}

Error sysError(std::string_view step, const std::string& path) {
  return errorf("{} {}: {}", step, path, std::strerror(errno));
}

// Loops because write may store fewer bytes than asked, and retries when a signal interrupts the
// call.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(sysError("write", path));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Replaces the file in one rename: a temporary file beside it with the same owner, group and
// mode, synced before the rename and the directory synced after it, so a crash leaves the old
// file or the new one, never a mix, and the server's user can still read it. A symbolic link is
// followed: the file it points to is replaced, the link stays.
Status replaceFile(const std::string& path, std::string_view text) {
  std::error_code ec;
  // Resolving first puts the temporary file in the real file's directory, so the rename stays
  // within one filesystem; a missing file fails here.
  const std::filesystem::path target = std::filesystem::canonical(path, ec);
  if (ec) return unexpected(errorf("resolve {}: {}", path, ec.message()));
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return unexpected(sysError("stat", target.string()));
  const std::filesystem::path dir = target.parent_path();
  std::string tmp = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  // mkostemp overwrites the XXXXXX in place, which is why tmp is a writable std::string.
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return unexpected(sysError("create", tmp));
  Status s = writeAll(fd, text, tmp);
  struct stat mine {};
  if (s && ::fstat(fd, &mine) != 0) s = unexpected(sysError("stat", tmp));
  // Changing the owner usually needs privileges, so fchown is called only when the new file's
  // owner or group differs.
  if (s && (mine.st_uid != st.st_uid || mine.st_gid != st.st_gid) &&
      ::fchown(fd, st.st_uid, st.st_gid) != 0) {
    s = unexpected(errorf("keep the owner {}:{} of {}: {}", st.st_uid, st.st_gid, target.string(),
                          std::strerror(errno)));
  }
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits.
  if (s && ::fchmod(fd, st.st_mode & 07777) != 0) s = unexpected(sysError("chmod", tmp));
  if (s && ::fsync(fd) != 0) s = unexpected(sysError("sync", tmp));
  // The descriptor is closed even after an earlier failure; a close error is reported only when
  // nothing failed before it.
  if (::close(fd) != 0 && s) s = unexpected(sysError("close", tmp));
  if (s && ::rename(tmp.c_str(), target.c_str()) != 0) {
    s = unexpected(errorf("rename {} to {}: {}", tmp, target.string(), std::strerror(errno)));
  }
  // On any failure up to the rename the temporary file is removed and the target is untouched.
  if (!s) {
    ::unlink(tmp.c_str());
    return s;
  }
  // Syncing the directory makes the rename itself durable; if this fails, the new file is already
  // in place but an error is still returned.
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return unexpected(sysError("open", dir.string()));
  const int rc = ::fsync(dirFd);
  ::close(dirFd);
  if (rc != 0) return unexpected(sysError("sync", dir.string()));
  return {};
}

int fail(const Error& e) {
  // Flushing stdout first keeps earlier output ahead of the error message when both go to one
  // terminal.
  std::fflush(stdout);
  std::fprintf(stderr, "vestral-server: %s\n", e.message().c_str());
  return 1;
}

int cmdUri(const Options& o) {
  auto cfg = loadServerConfig(o.config);
  if (!cfg) return fail(cfg.error());
  auto uri = uriOptionsFor(o, *cfg);
  if (!uri) return fail(wrapf(uri.error(), "uri"));
  // Prints one URI per configured user; with no users nothing is printed and the status is still
  // 0.
  for (const auth::UUID& user : cfg->users) {
    std::puts(connectionUri(*uri, user.String()).c_str());
  }
  return 0;
}

int cmdGenuser(const Options& o) {
  auto text = readText(o.config);
  if (!text) return fail(wrapf(text.error(), "genuser"));
  auto uuid = auth::GenerateUUID();
  if (!uuid) return fail(wrapf(uuid.error(), "genuser: generate uuid"));
  auto path = randomH2Path();
  if (!path) return fail(wrapf(path.error(), "genuser: generate HTTP/2 path"));
  auto updated = addUserToConfigText(*text, uuid->String(), *path);
  if (!updated) return fail(wrapf(updated.error(), "genuser: {}", o.config));
  // The file as the server will read it: nothing is written unless it loads.
  auto cfg = parseServerConfig(*updated);
  if (!cfg) return fail(wrapf(cfg.error(), "genuser: {} would not load", o.config));
  // The host and port are derived before the write, so a certificate with no DNS name refuses
  // genuser without touching the file.
  auto uri = uriOptionsFor(o, *cfg);
  if (!uri) return fail(wrapf(uri.error(), "genuser"));
  if (auto s = replaceFile(o.config, *updated); !s) {
    return fail(wrapf(s.error(), "genuser: write {}", o.config));
  }
  std::puts(connectionUri(*uri, uuid->String()).c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "added a user to %s; restart vestral-server to let it in\n",
               o.config.c_str());
  return 0;
}

int cmdCheck(const Options& o) {
  auto cfg = loadServerConfig(o.config);
  if (!cfg) {
    std::fprintf(stderr, "%s: 1 problem\n  %s\n", o.config.c_str(), cfg.error().message().c_str());
    return 1;
  }
  // libssl is asked only when the certificate report is clean, so one fault is not listed twice;
  // the port is checked in every case.
  CertificateReport report = checkCertificate({cfg->cert, cfg->key, o.host, std::time(nullptr)});
  if (report.problems.empty()) {
    // Whatever else libssl would refuse when the server starts.
    if (auto tls = SslContext::server(cfg->cert, cfg->key); !tls) {
      report.problems.push_back(tls.error().message());
    }
  }
  if (auto port = listenPort(cfg->listen); !port) report.problems.push_back(port.error().message());
  if (!report.problems.empty()) {
    std::fprintf(stderr, "%s: %zu problem%s\n", o.config.c_str(), report.problems.size(),
                 report.problems.size() == 1 ? "" : "s");
    for (const std::string& p : report.problems) std::fprintf(stderr, "  %s\n", p.c_str());
    return 1;
  }
  const std::string host = o.host.empty() ? report.dnsNames.front() : o.host;
  std::printf("%s: ok: %zu user%s, listen %s, certificate for %s valid until %s\n",
              o.config.c_str(), cfg->users.size(), cfg->users.size() == 1 ? "" : "s",
              cfg->listen.c_str(), host.c_str(), report.notAfter.c_str());
  return 0;
}

}  // namespace

// Returns nullopt for a missing or unknown subcommand so the caller can treat the arguments as its
// own; otherwise it returns the exit status, with 1 for bad options.
std::optional<int> run(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  const std::string_view command = argv[1];
  int (*handler)(const Options&) = nullptr;
  if (command == "uri") {
    handler = cmdUri;
  } else if (command == "genuser") {
    handler = cmdGenuser;
  } else if (command == "check") {
    handler = cmdCheck;
  } else {
    return std::nullopt;
  }
  auto options = parseOptions(command, std::span<char* const>(argv + 2, argv + argc));
  if (!options) {
    std::fprintf(stderr, "vestral-server %s\n%s", options.error().message().c_str(), kUsage + 1);
    return 1;
  }
  return handler(*options);
}

}  // namespace vestral::server::admin
