#include <curl/curl.h>

#include <iostream>
#include <memory>

#include "auth/uuid.hpp"
#include "cli/build_settings.hpp"
#include "cli/cli.hpp"
#include "cli/commands.hpp"
#include "core/hex.hpp"
#include "net/address.hpp"
#include "core/quote.hpp"

namespace vestral::cli {
namespace {

constexpr std::string_view kH2Path = "/api/v1/sync";

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct CurlText {
  char* p = nullptr;
  ~CurlText() { curl_free(p); }
};

std::optional<std::string> urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  CurlText t;
  // Any libcurl error, including a part that is absent, gives nullopt rather than an empty string.
  if (curl_url_get(u, part, &t.p, flags) != CURLUE_OK || t.p == nullptr) return std::nullopt;
  return std::string(t.p);
}

// Query-component decoding: "+" is a space, %XX a byte; a broken escape fails.
std::optional<std::string> unescapeQuery(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // A % needs two more characters: "%4" at the end fails, "%41" decodes.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Two hex digits make one byte; %2F gives 2*16+15 = 47, which is '/'.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of `key` in a raw query; pairs that do not decode are skipped.
std::string queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Pairs that hold ';' are skipped whole, and so are the empty ones left by "&&" or a trailing
    // "&".
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    auto k = unescapeQuery(pair.substr(0, eq));
    // A bare key such as "fp" counts as present with an empty value.
    auto v = eq == std::string_view::npos ? std::optional<std::string>("")
                                          : unescapeQuery(pair.substr(eq + 1));
    if (!k || !v) continue;
    if (*k == key) return *v;
  }
  // A missing key and an empty value look the same, so callers apply their default to both.
  return {};
}

config::ClientConfig newConfig(std::string server, std::string serverName, std::string uuid,
                               std::string_view port, std::string fingerprint,
                               std::string transport = "h2",
                               std::string h2Path = std::string(kH2Path)) {
  config::ClientConfig cfg;
  cfg.Server = std::move(server);
  cfg.ServerName = std::move(serverName);
  cfg.UUID = std::move(uuid);
  // The SOCKS5 listener always binds the loopback address; only the port comes from the caller.
  cfg.LocalAddr = fmt::format("127.0.0.1:{}", port);
  cfg.Fingerprint = std::move(fingerprint);
  cfg.Transport = std::move(transport);
  cfg.H2Path = std::move(h2Path);
  return cfg;
}

// "-" stands for one line of standard input, so that the user's UUID need not appear in the
// process list or the shell history.
std::string setupArgument(const std::string& arg, std::istream& in) {
  if (arg != "-") return arg;
  std::string line;
  std::getline(in, line);
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto b = line.find_first_not_of(kSpace);
  // An empty or blank line yields an empty argument, which cmdSetup then rejects as an unknown
  // scheme.
  if (b == std::string::npos) return {};
  return line.substr(b, line.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

void cmdSetup() {
  const auto args = commandArgs();
  if (args.empty()) return cmdSetupInteractive(std::cin);
  const std::string arg = setupArgument(args[0], std::cin);
  if (arg.starts_with("sub://")) return cmdSetupSub(arg, std::cin);
  if (arg.starts_with("vestral://")) return cmdSetupURI(arg);
  fail("unknown URI scheme: {}\nexpected vestral:// or sub:// URI\n", arg);
}

void cmdSetupURI(const std::string& rawURI) {
  const std::string rest = rawURI.substr(std::string_view("vestral://").size());
  // curl reads "https:///x" as host "x"; an empty authority is a missing host.
  if (rest.empty() || rest.find_first_of("/?#") == 0) fail("connection URI missing host\n");
  const std::string url = "https://" + rest;
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) fail("invalid connection URI: out of memory\n");
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc == CURLUE_NO_HOST) fail("connection URI missing host\n");
  if (rc != CURLUE_OK) fail("invalid connection URI: {}\n", curl_url_strerror(rc));
  const std::string host = urlPart(u.get(), CURLUPART_HOST).value_or("");
  // An empty bracketed host "[]" counts as missing as well.
  if (host.empty() || host == "[]") fail("connection URI missing host\n");
  const auto port = urlPart(u.get(), CURLUPART_PORT);
  // The port is kept only when the URI names one; otherwise the server has no port part.
  const std::string server = port ? host + ":" + *port : host;
  std::string serverName = host;
  // The TLS server name drops IPv6 brackets: host "[::1]" gives the server name "::1".
  if (serverName.size() >= 2 && serverName.front() == '[' && serverName.back() == ']') {
    serverName = serverName.substr(1, serverName.size() - 2);
  }
  auto path = urlPart(u.get(), CURLUPART_PATH, CURLU_URLDECODE);
  if (!path) fail("invalid connection URI: path cannot be decoded\n");
  // The decoded path minus its leading slash is the UUID: "/abc" gives "abc". A bare "/" or no
  // path gives an empty UUID, which fails on the next line.
  std::string uuid = path->empty() ? std::string() : path->substr(1);
  if (uuid.empty()) fail("connection URI missing UUID\n");
  if (auto parsed = auth::ParseUUID(uuid); !parsed)
    fail("invalid UUID in URI: {}\n", parsed.error());
  const std::string query = urlPart(u.get(), CURLUPART_QUERY).value_or("");
  std::string fp = queryValue(query, "fp");
  if (fp.empty()) fp = "chrome";
  std::string localPort = queryValue(query, "port");
  if (localPort.empty()) localPort = "1080";
  std::string transport = queryValue(query, "transport");
  if (transport.empty()) transport = "h2";
  // An empty transport already defaulted to h2, so only a named value other than h2 or raw fails.
  if (transport != "h2" && transport != "raw") {
    fail("invalid connection URI: transport {} is neither h2 nor raw\n", quote(transport));
  }
  std::string h2Path = queryValue(query, "path");
  if (h2Path.empty()) h2Path = kH2Path;
  // A custom H2 path must be absolute; path=%2Fsync decodes to /sync and passes.
  if (!h2Path.starts_with('/')) {
    fail("invalid connection URI: path {} does not begin with /\n", quote(h2Path));
  }
  saveConfig(newConfig(server, std::move(serverName), std::move(uuid), localPort, std::move(fp),
                       std::move(transport), std::move(h2Path)));
}

void cmdSetupInteractive(std::istream& in) {
  fmt::print("Vestral Setup\n\n");
  std::string server = prompt(in, "Server", build::kDefaultServer);
  std::string uuid = prompt(in, "UUID", "");
  if (uuid.empty()) fail("UUID is required\n");
  if (auto parsed = auth::ParseUUID(uuid); !parsed) fail("invalid UUID: {}\n", parsed.error());
  const std::string port = prompt(in, "SOCKS5 port", "1080");
  std::string fp = prompt(in, "Fingerprint (chrome/firefox/safari/edge)", "chrome");
  const auto hp = net::splitHostPort(server);
  // The server name is the host part of host:port, or the whole answer when it has no port.
  std::string serverName = hp ? hp->host : server;
  saveConfig(
      newConfig(std::move(server), std::move(serverName), std::move(uuid), port, std::move(fp)));
}

}  // namespace vestral::cli
