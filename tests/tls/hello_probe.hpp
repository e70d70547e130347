// Just enough ClientHello parsing for the dialer tests: extension types and the ALPN list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"

namespace vestral::testing {

struct HelloProbe {
  std::uint16_t recordVersion = 0;
  std::vector<std::uint16_t> cipherSuites;
  std::vector<std::uint16_t> extensions;  // in order, GREASE included
  std::vector<std::string> alpn;
  std::size_t alpnIndex = 0;  // position of ALPN among the extensions
};

// Parses one TLS record holding a whole ClientHello; nullopt when anything is malformed.
inline std::optional<HelloProbe> probeHello(ByteView record) {
  HelloProbe p;
  ByteReader r(record), body, hello, suites, exts;
  std::uint8_t type = 0, hsType = 0;
  std::uint16_t version = 0;
  ByteView random;
  ByteReader sid, comp;
  if (!r.u8(type) || type != 22 || !r.u16(p.recordVersion) || !r.prefixed16(body) || !r.empty()) return std::nullopt;
  if (!body.u8(hsType) || hsType != 1 || !body.prefixed24(hello) || !body.empty()) return std::nullopt;
  if (!hello.u16(version) || !hello.bytes(32, random) || !hello.prefixed8(sid) || !hello.prefixed16(suites) ||
      !hello.prefixed8(comp) || !hello.prefixed16(exts) || !hello.empty()) {
    return std::nullopt;
  }
  while (!suites.empty()) {
    std::uint16_t s = 0;
    if (!suites.u16(s)) return std::nullopt;
    p.cipherSuites.push_back(s);
  }
  while (!exts.empty()) {
    std::uint16_t t = 0;
    ByteReader e;
    if (!exts.u16(t) || !exts.prefixed16(e)) return std::nullopt;
    if (t == 16) {
      p.alpnIndex = p.extensions.size();
      ByteReader list;
      if (!e.prefixed16(list)) return std::nullopt;
      while (!list.empty()) {
        ByteReader name;
        if (!list.prefixed8(name)) return std::nullopt;
        p.alpn.emplace_back(asText(name.rest()));
      }
    }
    p.extensions.push_back(t);
  }
  return p;
}

}  // namespace vestral::testing
