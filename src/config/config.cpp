/*
 * Reads, decodes and writes the client configuration as JSON. decodeClientConfig walks an object's
 * members, looks each key up in kClientKeys and lets decodeMember store the value in the matching
 * field. The nested tls and outbound objects have their own decoders, and unknown keys are
 * skipped. LoadClientConfig reads a file, decodes it and then fills in defaults, which
 * decodeClientConfig alone never does. encodeClientConfig writes the fields back: the plain
 * strings always, the optional parts only when set or non-zero.
 */
#include "config/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/sys_error.hpp"
#include "json/json.hpp"

namespace vestral::config {
namespace {

// Order matters: a key's index here is its case number in decodeMember.
constexpr std::array<std::string_view, 15> kClientKeys = {
    "server",      "serverName",  "uuid",    "tls",       "localAddr",
    "fingerprint", "transport",   "h2Path",  "outbound",  "subscription",
    "h2PoolSize",  "h2Dedicated", "streams", "lastRoute", "splitTunnel"};
constexpr std::array<std::string_view, 3> kTLSKeys = {"certFile", "keyFile", "insecure"};
constexpr std::array<std::string_view, 1> kOutboundKeys = {"uri"};

std::string fieldName(std::string_view parent, std::string_view key) {
  std::string name(parent);
  name += '.';
  name += key;
  return name;
}

Status decodeTLS(const json::Value& v, std::optional<TLSConf>& out) {
  if (auto st = json::expectObject(v, "tls"); !st) return st;
  // A null tls value clears the block rather than failing.
  if (v.isNull()) {
    out.reset();
    return {};
  }
  TLSConf tls;
  for (const auto& m : v.members) {
    const int k = json::findMember(m.key, kTLSKeys);
    // Unknown keys inside tls are skipped. k also names the field in errors, for example
    // "tls.certFile".
    if (k < 0) continue;
    const std::string field = fieldName("tls", kTLSKeys[k]);
    Status st;
    switch (k) {
      case 0:
        st = json::readString(m.value, field, tls.CertFile);
        break;
      case 1:
        st = json::readString(m.value, field, tls.KeyFile);
        break;
      case 2:
        st = json::readBool(m.value, field, tls.Insecure);
        break;
    }
    if (!st) return st;
  }
  // Assigned only after every member has decoded, so a failing member leaves `out` unchanged.
  out = std::move(tls);
  return {};
}

Status decodeOutbound(const json::Value& v, std::optional<Outbound>& out) {
  if (auto st = json::expectObject(v, "outbound"); !st) return st;
  if (v.isNull()) {
    out.reset();
    return {};
  }
  Outbound ob;
  for (const auto& m : v.members) {
    // Only "uri" is read; repeated uri members overwrite each other.
    if (json::findMember(m.key, kOutboundKeys) != 0) continue;
    if (auto st = json::readString(m.value, "outbound.uri", ob.URI); !st) return st;
  }
  out = std::move(ob);
  return {};
}

Status decodeMember(int k, const json::Value& v, ClientConfig& c) {
  // k comes from findMember over kClientKeys and is non-negative here, so the cast and the index
  // stay in range.
  const std::string_view field = kClientKeys[static_cast<std::size_t>(k)];
  switch (k) {
    case 0:
      return json::readString(v, field, c.Server);
    case 1:
      return json::readString(v, field, c.ServerName);
    case 2:
      return json::readString(v, field, c.UUID);
    case 3:
      return decodeTLS(v, c.TLS);
    case 4:
      return json::readString(v, field, c.LocalAddr);
    case 5:
      return json::readString(v, field, c.Fingerprint);
    case 6:
      return json::readString(v, field, c.Transport);
    case 7:
      return json::readString(v, field, c.H2Path);
    case 8:
      return decodeOutbound(v, c.Outbound);
    case 9:
      return json::readString(v, field, c.Subscription);
    case 10:
      return json::readInt64(v, field, c.H2PoolSize);
    case 11: {
      bool set = false;
      bool value = false;
      // When readOptionalBool reports no value, H2Dedicated becomes unset rather than false, so
      // LoadClientConfig can still default it to true.
      if (auto st = json::readOptionalBool(v, field, set, value); !st) return st;
      c.H2Dedicated = set ? std::optional<bool>(value) : std::nullopt;
      return {};
    }
    case 12:
      return json::readInt64(v, field, c.Streams);
    case 13:
      return json::readString(v, field, c.LastRoute);
    case 14:
      return json::readStringArray(v, field, c.SplitTunnel);
  }
  return {};
}

Result<std::string> readFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of any child processes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(pathError("open", path, errno));
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // Interrupted reads are retried. errno is saved before close, which may change it.
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return unexpected(pathError("read", path, err));
    }
    // A read of zero bytes means end of file.
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

Result<ClientConfig> decodeClientConfig(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return unexpected(std::move(doc.error()));
  return decodeClientConfig(*doc);
}

Result<ClientConfig> decodeClientConfig(const json::Value& value) {
  if (value.kind != json::Kind::kObject)
    return unexpected(json::typeError(value, "configuration", "object"));
  ClientConfig c;
  // Members are applied in document order, so of two equal keys the later one wins.
  for (const auto& m : value.members) {
    const int k = json::findMember(m.key, kClientKeys);
    if (k < 0) continue;
    if (auto st = decodeMember(k, m.value, c); !st) return unexpected(std::move(st.error()));
  }
  return c;
}

Result<ClientConfig> LoadClientConfig(const std::string& path) {
  auto data = readFile(path);
  if (!data) return unexpected(wrapf(std::move(data.error()), "read config {}", path));
  auto cfg = decodeClientConfig(*data);
  if (!cfg) return unexpected(wrapf(std::move(cfg.error()), "parse config"));
  // Defaults apply only where the decoded value is empty or zero. An explicit 0 for h2PoolSize
  // also becomes 4, while an explicit false for h2Dedicated stays false.
  if (cfg->LocalAddr.empty()) cfg->LocalAddr = kDefaultLocalAddr;
  if (cfg->H2PoolSize == 0) cfg->H2PoolSize = 4;
  if (!cfg->H2Dedicated) cfg->H2Dedicated = true;
  return cfg;
}

std::string encodeClientConfig(const ClientConfig& c, Layout layout) {
  // The indented layout uses two spaces per level; the compact one uses none.
  json::Writer w(layout == Layout::kIndented ? "  " : "");
  auto text = [&w](std::string_view key, const std::string& value) {
    w.key(key);
    w.string(value);
  };
  w.beginObject();
  text("server", c.Server);
  text("serverName", c.ServerName);
  text("uuid", c.UUID);
  if (c.TLS) {
    w.key("tls");
    // An empty tls object is still written when TLS is set, so it decodes back as present.
    w.beginObject();
    if (!c.TLS->CertFile.empty()) text("certFile", c.TLS->CertFile);
    if (!c.TLS->KeyFile.empty()) text("keyFile", c.TLS->KeyFile);
    if (c.TLS->Insecure) {
      w.key("insecure");
      w.boolean(true);
    }
    w.endObject();
  }
  // These strings are written even when they are empty.
  text("localAddr", c.LocalAddr);
  text("fingerprint", c.Fingerprint);
  text("transport", c.Transport);
  text("h2Path", c.H2Path);
  if (c.Outbound) {
    w.key("outbound");
    w.beginObject();
    text("uri", c.Outbound->URI);
    w.endObject();
  }
  if (!c.Subscription.empty()) text("subscription", c.Subscription);
  if (c.H2PoolSize != 0) {
    w.key("h2PoolSize");
    w.integer(c.H2PoolSize);
  }
  // Written whenever it is set, so an explicit false is kept; an unset value is left out.
  if (c.H2Dedicated) {
    w.key("h2Dedicated");
    w.boolean(*c.H2Dedicated);
  }
  if (c.Streams != 0) {
    w.key("streams");
    w.integer(c.Streams);
  }
  if (!c.LastRoute.empty()) text("lastRoute", c.LastRoute);
  if (!c.SplitTunnel.empty()) {
    w.key("splitTunnel");
    w.beginArray();
    for (const auto& s : c.SplitTunnel) w.string(s);
    w.endArray();
  }
  w.endObject();
  return w.take();
}

}  // namespace vestral::config
