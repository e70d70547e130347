#include "support/tls_fingerprint.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace vestral::testing {

namespace {

Error malformed(std::string_view what) {
  return errorf("malformed client hello: {}", what);
}

bool u16List(ByteReader r, std::vector<std::uint16_t>& out) {
  if (r.remaining() % 2 != 0) return false;
  std::uint16_t v = 0;
  while (r.u16(v)) out.push_back(v);
  return true;
}

Status decodeExtension(ParsedClientHello& h, const HelloExtension& e) {
  ByteReader r(e.body);
  ByteReader list;
  switch (e.type) {
    case 0x0000: {  // server_name
      std::uint8_t nameType = 0;
      ByteReader name;
      if (!r.prefixed16(list) || !r.empty() || !list.u8(nameType) || nameType != 0 ||
          !list.prefixed16(name) || !list.empty() || name.empty()) {
        return unexpected(malformed("server_name"));
      }
      h.serverName = std::string(asText(name.rest()));
      return {};
    }
    case 0x0010: {  // ALPN
      if (!r.prefixed16(list) || !r.empty() || list.empty()) return unexpected(malformed("alpn"));
      while (!list.empty()) {
        ByteReader p;
        if (!list.prefixed8(p) || p.empty()) return unexpected(malformed("alpn protocol"));
        h.alpn.emplace_back(asText(p.rest()));
      }
      return {};
    }
    case 0x000a:
      if (!r.prefixed16(list) || !r.empty() || !u16List(list, h.supportedGroups)) {
        return unexpected(malformed("supported_groups"));
      }
      return {};
    case 0x000d:
      if (!r.prefixed16(list) || !r.empty() || !u16List(list, h.signatureAlgorithms)) {
        return unexpected(malformed("signature_algorithms"));
      }
      return {};
    case 0x002b:
      if (!r.prefixed8(list) || !r.empty() || !u16List(list, h.supportedVersions)) {
        return unexpected(malformed("supported_versions"));
      }
      return {};
    case 0x000b:
      if (!r.prefixed8(list) || !r.empty()) return unexpected(malformed("ec_point_formats"));
      h.pointFormats.assign(list.rest().begin(), list.rest().end());
      return {};
    case 0x0033:
      if (!r.prefixed16(list) || !r.empty()) return unexpected(malformed("key_share"));
      while (!list.empty()) {
        std::uint16_t group = 0;
        ByteReader key;
        if (!list.u16(group) || !list.prefixed16(key) || key.empty())
          return unexpected(malformed("key_share entry"));
        h.keyShares.emplace_back(group, Bytes(key.rest().begin(), key.rest().end()));
      }
      return {};
    default:
      return {};
  }
}

std::string hex4(std::uint16_t v) {
  return fmt::format("{:04x}", v);
}

template <typename T>
std::string join(const std::vector<T>& values, std::string_view sep, auto&& format) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += sep;
    out += format(values[i]);
  }
  return out;
}

std::string digestHex(const EVP_MD* md, std::string_view text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), out, &len, md, nullptr);
  return toHex(ByteView(out, len));
}

std::vector<std::uint16_t> withoutGrease(const std::vector<std::uint16_t>& v) {
  std::vector<std::uint16_t> out;
  std::copy_if(v.begin(), v.end(), std::back_inserter(out),
               [](auto x) { return !isGreaseValue(x); });
  return out;
}

std::string versionCode(std::uint16_t v) {
  switch (v) {
    case 0x0304:
      return "13";
    case 0x0303:
      return "12";
    case 0x0302:
      return "11";
    case 0x0301:
      return "10";
    case 0x0300:
      return "s3";
    case 0x0002:
      return "s2";
    case 0xfeff:
      return "d1";
    case 0xfefd:
      return "d2";
    case 0xfefc:
      return "d3";
    default:
      return "00";
  }
}

struct Ja4Parts {
  std::string a, ciphers, extensions;
};

Ja4Parts ja4Parts(const ParsedClientHello& h) {
  const auto ciphers = withoutGrease(h.cipherSuites);
  const auto extensions = withoutGrease(h.extensionTypes());
  std::uint16_t version = h.legacyVersion;
  if (const auto versions = withoutGrease(h.supportedVersions); !versions.empty()) {
    version = *std::max_element(versions.begin(), versions.end());
  }
  std::string alpn = "00";
  if (!h.alpn.empty() && !h.alpn[0].empty()) {
    const std::string& p = h.alpn[0];
    const auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    if (alnum(p.front()) && alnum(p.back())) {
      alpn = {p.front(), p.back()};
    } else {
      const std::string first = fmt::format("{:02x}", static_cast<unsigned char>(p.front()));
      const std::string last = fmt::format("{:02x}", static_cast<unsigned char>(p.back()));
      alpn = {first.front(), last.back()};
    }
  }
  Ja4Parts parts;
  parts.a = fmt::format("t{}{}{:02}{:02}{}", versionCode(version), h.find(0x0000) ? 'd' : 'i',
                        std::min<std::size_t>(ciphers.size(), 99),
                        std::min<std::size_t>(extensions.size(), 99), alpn);
  auto sortedCiphers = ciphers;
  std::sort(sortedCiphers.begin(), sortedCiphers.end());
  parts.ciphers = join(sortedCiphers, ",", hex4);
  std::vector<std::uint16_t> sortedExtensions;
  std::copy_if(extensions.begin(), extensions.end(), std::back_inserter(sortedExtensions),
               [](auto t) { return t != 0x0000 && t != 0x0010; });
  std::sort(sortedExtensions.begin(), sortedExtensions.end());
  parts.extensions = join(sortedExtensions, ",", hex4);
  const auto sigalgs = withoutGrease(h.signatureAlgorithms);
  if (!sigalgs.empty()) parts.extensions += "_" + join(sigalgs, ",", hex4);
  return parts;
}

}  // namespace

const HelloExtension* ParsedClientHello::find(std::uint16_t type) const {
  for (const auto& e : extensions) {
    if (e.type == type) return &e;
  }
  return nullptr;
}

std::vector<std::uint16_t> ParsedClientHello::extensionTypes() const {
  std::vector<std::uint16_t> out;
  for (const auto& e : extensions) out.push_back(e.type);
  return out;
}

bool isGreaseValue(std::uint16_t v) {
  return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff);
}

Result<ParsedClientHello> parseClientHelloMessage(ByteView message) {
  ParsedClientHello h;
  ByteReader r(message);
  std::uint8_t type = 0;
  ByteReader body;
  if (!r.u8(type) || type != 1) return unexpected(malformed("not a client_hello message"));
  if (!r.prefixed24(body) || !r.empty()) return unexpected(malformed("handshake length"));
  h.handshakeLength = message.size();

  ByteView random;
  ByteReader ciphers, compression, extensions;
  if (!body.u16(h.legacyVersion) || !body.bytes(32, random)) return unexpected(malformed("header"));
  ByteReader sid;
  if (!body.prefixed8(sid) || sid.remaining() > 32) return unexpected(malformed("session id"));
  h.random.assign(random.begin(), random.end());
  h.sessionId.assign(sid.rest().begin(), sid.rest().end());
  if (!body.prefixed16(ciphers) || ciphers.empty() || !u16List(ciphers, h.cipherSuites)) {
    return unexpected(malformed("cipher suites"));
  }
  if (!body.prefixed8(compression) || compression.empty())
    return unexpected(malformed("compression methods"));
  h.compressionMethods.assign(compression.rest().begin(), compression.rest().end());
  if (body.empty()) return h;
  if (!body.prefixed16(extensions) || !body.empty())
    return unexpected(malformed("extensions block"));

  std::set<std::uint16_t> seen;
  while (!extensions.empty()) {
    HelloExtension e;
    ByteReader data;
    if (!extensions.u16(e.type) || !extensions.prefixed16(data))
      return unexpected(malformed("extension header"));
    if (!seen.insert(e.type).second)
      return unexpected(errorf("malformed client hello: duplicate extension {:#06x}", e.type));
    e.body.assign(data.rest().begin(), data.rest().end());
    if (auto ok = decodeExtension(h, e); !ok) return unexpected(ok.error());
    h.extensions.push_back(std::move(e));
  }
  return h;
}

Result<ParsedClientHello> parseClientHelloRecord(ByteView record) {
  ByteReader r(record);
  std::uint8_t contentType = 0;
  std::uint16_t version = 0;
  ByteReader fragment;
  if (!r.u8(contentType) || contentType != 0x16 || !r.u16(version) || !r.prefixed16(fragment) ||
      !r.empty()) {
    return unexpected(malformed("record header"));
  }
  auto h = parseClientHelloMessage(fragment.rest());
  if (h) h->recordVersion = version;
  return h;
}

std::string ja3String(const ParsedClientHello& h) {
  const auto dec = [](auto v) { return std::to_string(v); };
  std::vector<unsigned> formats(h.pointFormats.begin(), h.pointFormats.end());
  return fmt::format("{},{},{},{},{}", h.legacyVersion,
                     join(withoutGrease(h.cipherSuites), "-", dec),
                     join(withoutGrease(h.extensionTypes()), "-", dec),
                     join(withoutGrease(h.supportedGroups), "-", dec), join(formats, "-", dec));
}

std::string ja3(const ParsedClientHello& h) {
  return digestHex(EVP_md5(), ja3String(h));
}

std::string ja4(const ParsedClientHello& h) {
  const Ja4Parts p = ja4Parts(h);
  const auto hash12 = [](const std::string& s) {
    return s.empty() ? std::string(12, '0') : digestHex(EVP_sha256(), s).substr(0, 12);
  };
  return p.a + "_" + hash12(p.ciphers) + "_" + hash12(p.extensions);
}

std::string ja4Raw(const ParsedClientHello& h) {
  const Ja4Parts p = ja4Parts(h);
  return p.a + "_" + p.ciphers + "_" + p.extensions;
}

std::string toHex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

Bytes fromHex(std::string_view hex) {
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace vestral::testing
