#include "config.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "net/address.hpp"

namespace vestral::server {
namespace {

using json = nlohmann::json;

Error keyError(std::string_view key, std::string_view what) {
  return errorf("config: \"{}\": {}", key, what);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> stringField(const json& obj, const char* key, bool required) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) return unexpected(keyError(key, "missing"));
    return std::string();
  }
  if (!it->is_string()) return unexpected(keyError(key, "must be a string"));
  auto s = it->get<std::string>();
  if (required && s.empty()) return unexpected(keyError(key, "must not be empty"));
  return s;
}

}  // namespace

Result<wire::UuidBytes> parseUuid(std::string_view text) {
  if (text.size() != 36) return unexpected(errorf("invalid uuid length: {}", text.size()));
  std::string digits;
  for (char c : text) {
    if (c != '-') digits.push_back(c);
  }
  if (digits.size() != 32) return unexpected(Error("invalid uuid format"));
  wire::UuidBytes out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hexDigit(digits[2 * i]);
    const int lo = hexDigit(digits[2 * i + 1]);
    if (hi < 0 || lo < 0)
      return unexpected(errorf("parse uuid byte {}: invalid hexadecimal digit", i));
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

Result<ServerConfig> parseServerConfig(std::string_view text) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return unexpected(Error("config: not valid JSON"));
  if (!doc.is_object()) return unexpected(Error("config: must be a JSON object"));

  static const std::vector<std::string_view> known = {
      "listen", "cert", "key", "users", "h2Path", "decoy", "workers", "logLevel", "holdMs"};
  for (const auto& [k, v] : doc.items()) {
    if (std::find(known.begin(), known.end(), k) == known.end())
      return unexpected(keyError(k, "unknown key"));
  }

  ServerConfig cfg;
  if (doc.contains("listen")) {
    auto listen = stringField(doc, "listen", true);
    if (!listen) return unexpected(listen.error());
    auto hp = net::splitHostPort(*listen);
    if (!hp) return unexpected(keyError("listen", hp.error().message()));
    auto port = net::parsePort(hp->port);
    if (!port) return unexpected(keyError("listen", port.error().message()));
    cfg.listen = *listen;
  }
  auto cert = stringField(doc, "cert", true);
  if (!cert) return unexpected(cert.error());
  cfg.cert = *cert;
  auto key = stringField(doc, "key", true);
  if (!key) return unexpected(key.error());
  cfg.key = *key;

  auto users = doc.find("users");
  if (users == doc.end()) return unexpected(keyError("users", "missing"));
  if (!users->is_array() || users->empty())
    return unexpected(keyError("users", "must be a non-empty list of UUIDs"));
  for (std::size_t i = 0; i < users->size(); ++i) {
    const json& u = (*users)[i];
    if (!u.is_string())
      return unexpected(keyError("users", fmt::format("entry {} must be a string", i)));
    auto id = parseUuid(u.get<std::string>());
    if (!id)
      return unexpected(keyError("users", fmt::format("entry {}: {}", i, id.error().message())));
    cfg.users.push_back(*id);
  }

  if (doc.contains("h2Path")) {
    auto path = stringField(doc, "h2Path", false);
    if (!path) return unexpected(path.error());
    if (path->empty() || (*path)[0] != '/')
      return unexpected(keyError("h2Path", "must begin with \"/\""));
    cfg.h2Path = *path;
  }
  auto decoy = stringField(doc, "decoy", false);
  if (!decoy) return unexpected(decoy.error());
  cfg.decoy = *decoy;

  if (auto it = doc.find("workers"); it != doc.end()) {
    if (!it->is_number_integer() || it->get<long long>() < 0 || it->get<long long>() > 1024) {
      return unexpected(keyError("workers", "must be an integer from 0 to 1024"));
    }
    cfg.workers = it->get<int>();
  }
  if (auto it = doc.find("logLevel"); it != doc.end()) {
    static const std::vector<std::string> levels = {"debug", "info", "warn", "error"};
    const auto pos = it->is_string()
                         ? std::find(levels.begin(), levels.end(), it->get<std::string>())
                         : levels.end();
    if (pos == levels.end())
      return unexpected(keyError("logLevel", "must be one of debug, info, warn, error"));
    cfg.logLevel = static_cast<int>(pos - levels.begin());
  }
  if (auto it = doc.find("holdMs"); it != doc.end()) {
    const bool ok = it->is_array() && it->size() == 2 && (*it)[0].is_number_integer() &&
                    (*it)[1].is_number_integer() && (*it)[0].get<long long>() >= 0 &&
                    (*it)[0].get<long long>() <= (*it)[1].get<long long>() &&
                    (*it)[1].get<long long>() <= 600000;
    if (!ok)
      return unexpected(
          keyError("holdMs", "must be [min, max] milliseconds, 0 <= min <= max <= 600000"));
    cfg.holdMin = std::chrono::milliseconds((*it)[0].get<long long>());
    cfg.holdMax = std::chrono::milliseconds((*it)[1].get<long long>());
  }
  return cfg;
}

Result<ServerConfig> loadServerConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return unexpected(errorf("read config {}: cannot open file", path));
  std::stringstream text;
  text << in.rdbuf();
  auto cfg = parseServerConfig(text.str());
  if (!cfg) return unexpected(wrapf(cfg.error(), "read config {}", path));
  if (!cfg->decoy.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(cfg->decoy, ec)) {
      return unexpected(
          errorf("read config {}: config: \"decoy\": {} is not a directory", path, cfg->decoy));
    }
  }
  return cfg;
}

}  // namespace vestral::server
