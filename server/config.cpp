/*
 * Turns the JSON configuration text into a ServerConfig, failing on the first problem with an
 * error that names its key. Every top-level member is first matched against kKeys, recording the
 * last value for each key, so an unknown key fails before any value is checked. Values are then
 * checked key by key in a fixed order; "cert", "key" and "users" are required, and absent optional
 * keys keep the ServerConfig defaults. loadServerConfig adds reading the file and checking that a
 * decoy directory exists.
 */
#include "config.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "auth/uuid.hpp"
#include "json/json.hpp"
#include "net/address.hpp"

namespace vestral::server {
namespace {

// Formats messages as `config: "key": what`, the shape every error here takes.
Error keyError(std::string_view key, std::string_view what) {
  return errorf("config: \"{}\": {}", key, what);
}

// Must stay in the order of KeyIndex below: each enumerator indexes both kKeys and `found`, so a
// new key goes at the same position in both.
constexpr std::array<std::string_view, 16> kKeys = {"listen",
                                                    "cert",
                                                    "key",
                                                    "users",
                                                    "h2Path",
                                                    "decoy",
                                                    "workers",
                                                    "logLevel",
                                                    "holdMs",
                                                    "allowPrivateDestinations",
                                                    "maxConnections",
                                                    "maxConnectionsPerIP",
                                                    "maxFailedHandshakesPerMinute",
                                                    "idleTimeout",
                                                    "sendTimeout",
                                                    "maxGzipEncoders"};
enum KeyIndex {
  kListen,
  kCert,
  kKey,
  kUsers,
  kH2Path,
  kDecoy,
  kWorkers,
  kLogLevel,
  kHoldMs,
  kAllowPrivate,
  kMaxConnections,
  kMaxPerIP,
  kMaxFailed,
  kIdleTimeout,
  kSendTimeout,
  kMaxGzipEncoders
};

// Absent and required gives "missing", absent and optional gives an empty string, and present must
// be a string; an empty string is refused only when required.
Result<std::string> stringField(const json::Value* v, std::string_view key, bool required) {
  if (v == nullptr) {
    if (required) return unexpected(keyError(key, "missing"));
    return std::string();
  }
  if (v->kind != json::Kind::kString) return unexpected(keyError(key, "must be a string"));
  if (required && v->text.empty()) return unexpected(keyError(key, "must not be empty"));
  return v->text;
}

// An integer literal (no fraction or exponent) within [min, max].
std::optional<std::int64_t> integerIn(const json::Value& v, std::int64_t min, std::int64_t max) {
  // Wrong kind, unreadable and out of range all collapse to nullopt and the caller words the
  // message with the accepted range, so readInt64 gets no field name.
  std::int64_t n = 0;
  if (v.kind != json::Kind::kNumber || !json::readInt64(v, "", n) || n < min || n > max)
    return std::nullopt;
  return n;
}

}  // namespace

Result<ServerConfig> parseServerConfig(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return unexpected(wrapf(doc.error(), "config: not valid JSON"));
  if (doc->kind != json::Kind::kObject) return unexpected(Error("config: must be a JSON object"));

  // Keys are matched exactly; of two equal keys the later one counts.
  std::array<const json::Value*, kKeys.size()> found{};
  // std::find compares exactly, so "Listen" is an unknown key; a repeated key overwrites its slot,
  // so the later value counts.
  for (const auto& m : doc->members) {
    const auto it = std::find(kKeys.begin(), kKeys.end(), m.key);
    if (it == kKeys.end()) return unexpected(keyError(m.key, "unknown key"));
    found[static_cast<std::size_t>(it - kKeys.begin())] = &m.value;
  }

  ServerConfig cfg;
  // "listen" is optional, but when given it must be a non-empty string whose port parses; the text
  // is stored as written, "[::]:8443" staying "[::]:8443".
  if (found[kListen] != nullptr) {
    auto listen = stringField(found[kListen], "listen", true);
    if (!listen) return unexpected(listen.error());
    auto hp = net::splitHostPort(*listen);
    if (!hp) return unexpected(keyError("listen", hp.error().message()));
    auto port = net::parsePort(hp->port);
    if (!port) return unexpected(keyError("listen", port.error().message()));
    cfg.listen = *listen;
  }
  // cert and key have no defaults: an absent key leaves its slot null, which stringField turns
  // into "missing".
  auto cert = stringField(found[kCert], "cert", true);
  if (!cert) return unexpected(cert.error());
  cfg.cert = *cert;
  auto key = stringField(found[kKey], "key", true);
  if (!key) return unexpected(key.error());
  cfg.key = *key;

  const json::Value* users = found[kUsers];
  // Checked by hand rather than through stringField since the value is a list; an empty list is
  // refused too.
  if (users == nullptr) return unexpected(keyError("users", "missing"));
  if (users->kind != json::Kind::kArray || users->items.empty())
    return unexpected(keyError("users", "must be a non-empty list of UUIDs"));
  // Entry numbers in messages count from 0, so a lone bad entry is "entry 0"; every entry must
  // parse as a UUID, and repeated UUIDs are kept as they are.
  for (std::size_t i = 0; i < users->items.size(); ++i) {
    const json::Value& u = users->items[i];
    if (u.kind != json::Kind::kString)
      return unexpected(keyError("users", fmt::format("entry {} must be a string", i)));
    auto id = auth::ParseUUID(u.text);
    if (!id)
      return unexpected(keyError("users", fmt::format("entry {}: {}", i, id.error().message())));
    cfg.users.push_back(*id);
  }

  // A given path must begin with "/", so "" and "api" both fail; when absent, the default from the
  // struct stays.
  if (found[kH2Path] != nullptr) {
    auto path = stringField(found[kH2Path], "h2Path", false);
    if (!path) return unexpected(path.error());
    if (path->empty() || (*path)[0] != '/')
      return unexpected(keyError("h2Path", "must begin with \"/\""));
    cfg.h2Path = *path;
  }
  // Optional and may be empty, which keeps the built-in page; whether the directory exists is
  // checked only in loadServerConfig.
  auto decoy = stringField(found[kDecoy], "decoy", false);
  if (!decoy) return unexpected(decoy.error());
  cfg.decoy = *decoy;

  if (const json::Value* v = found[kWorkers]) {
    // 0 is accepted and means one loop per core, as ServerConfig documents.
    const auto n = integerIn(*v, 0, 1024);
    if (!n) return unexpected(keyError("workers", "must be an integer from 0 to 1024"));
    cfg.workers = static_cast<int>(*n);
  }
  if (const json::Value* v = found[kLogLevel]) {
    static constexpr std::array<std::string_view, 4> kLevels = {"debug", "info", "warn", "error"};
    // A non-string value skips the search and gets the same error as an unknown name; the stored
    // level is the position, "debug" 0 through "error" 3.
    const auto pos = v->kind == json::Kind::kString
                         ? std::find(kLevels.begin(), kLevels.end(), v->text)
                         : kLevels.end();
    if (pos == kLevels.end())
      return unexpected(keyError("logLevel", "must be one of debug, info, warn, error"));
    cfg.logLevel = static_cast<int>(pos - kLevels.begin());
  }
  if (const json::Value* v = found[kHoldMs]) {
    constexpr std::int64_t kMaxHold = 600000;
    std::optional<std::int64_t> lo;
    std::optional<std::int64_t> hi;
    // Must be exactly two integers; [5000, 30000] gives holdMin 5 s and holdMax 30 s, while
    // [30000, 5000] or a three-item list fail. Equal ends are allowed and give a fixed hold.
    if (v->kind == json::Kind::kArray && v->items.size() == 2) {
      lo = integerIn(v->items[0], 0, kMaxHold);
      hi = integerIn(v->items[1], 0, kMaxHold);
    }
    if (!lo || !hi || *lo > *hi)
      return unexpected(
          keyError("holdMs", "must be [min, max] milliseconds, 0 <= min <= max <= 600000"));
    cfg.holdMin = std::chrono::milliseconds(*lo);
    cfg.holdMax = std::chrono::milliseconds(*hi);
  }
  if (const json::Value* v = found[kAllowPrivate]) {
    if (v->kind != json::Kind::kBool)
      return unexpected(keyError("allowPrivateDestinations", "must be true or false"));
    cfg.allowPrivateDestinations = v->boolean;
  }
  // One table of integer keys with their ranges, walked by a single loop;
  // maxFailedHandshakesPerMinute alone has a minimum of 1. Every maximum fits in int, so the cast
  // below keeps the value.
  const struct {
    KeyIndex index;
    int* field;
    std::int64_t min;
    std::int64_t max;
  } counts[] = {{kMaxConnections, &cfg.maxConnections, 0, 10'000'000},
                {kMaxPerIP, &cfg.maxConnectionsPerIP, 0, 10'000'000},
                {kMaxFailed, &cfg.maxFailedHandshakesPerMinute, 1, 10'000'000},
                {kMaxGzipEncoders, &cfg.maxGzipEncoders, 0, 1'000'000}};
  for (const auto& c : counts) {
    if (const json::Value* v = found[c.index]) {
      const auto n = integerIn(*v, c.min, c.max);
      if (!n) {
        return unexpected(keyError(kKeys[c.index],
                                   fmt::format("must be an integer from {} to {}", c.min, c.max)));
      }
      *c.field = static_cast<int>(*n);
    }
  }
  // Durations run from 1 s to one day; an absent key leaves the optional empty so the defaults
  // documented in ServerConfig apply.
  const struct {
    KeyIndex index;
    std::optional<std::chrono::seconds>* field;
  } durations[] = {{kIdleTimeout, &cfg.idleTimeout}, {kSendTimeout, &cfg.sendTimeout}};
  for (const auto& d : durations) {
    if (const json::Value* v = found[d.index]) {
      const auto n = integerIn(*v, 1, 86400);
      if (!n) return unexpected(keyError(kKeys[d.index], "must be seconds from 1 to 86400"));
      *d.field = std::chrono::seconds(*n);
    }
  }
  return cfg;
}

Result<ServerConfig> loadServerConfig(const std::string& path) {
  // Binary mode hands the parser the file's bytes unchanged.
  std::ifstream in(path, std::ios::binary);
  if (!in) return unexpected(errorf("read config {}: cannot open file", path));
  std::stringstream text;
  text << in.rdbuf();
  auto cfg = parseServerConfig(text.str());
  // Parse errors get the file path as their prefix.
  if (!cfg) return unexpected(wrapf(cfg.error(), "read config {}", path));
  if (!cfg->decoy.empty()) {
    std::error_code ec;
    // The error_code form does not throw: a missing path or one that cannot be examined reads as
    // not a directory and fails the load.
    if (!std::filesystem::is_directory(cfg->decoy, ec)) {
      return unexpected(
          errorf("read config {}: config: \"decoy\": {} is not a directory", path, cfg->decoy));
    }
  }
  return cfg;
}

}  // namespace vestral::server
