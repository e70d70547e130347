// Shared pieces of the ClientHello tests: a seeded randomness source, placeholder inputs and the
// reference layouts.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "support/tls_fingerprint.hpp"
#include "tls/hello/client_hello.hpp"

namespace vestral::tls::testing {

// splitmix64: reproducible, and good enough to exercise every permutation and GREASE value.
class SeededRandom final : public RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
  Status fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) {
      if (left_ == 0) {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        word_ = z ^ (z >> 31);
        left_ = 8;
      }
      b = static_cast<std::uint8_t>(word_);
      word_ >>= 8;
      --left_;
    }
    return {};
  }

 private:
  std::uint64_t state_;
  std::uint64_t word_ = 0;
  int left_ = 0;
};

// The reference's placeholder key bytes (not valid keys: these vectors test encoding only).
inline Bytes placeholderKey(std::uint16_t group) {
  switch (group) {
    case kGroupX25519:
      return Bytes(32, 0x25);
    case kGroupSecp256r1: {
      Bytes k(65, 0x17);
      k[0] = 0x04;
      return k;
    }
    case kGroupSecp384r1: {
      Bytes k(97, 0x18);
      k[0] = 0x04;
      return k;
    }
    case kGroupX25519MLKEM768: {
      Bytes k(1184, 0x4b);
      k.insert(k.end(), 32, 0x19);
      return k;
    }
    default:
      return Bytes(8, 0x33);
  }
}

inline HelloInputs placeholderInputs(const HelloBuilder& builder, std::string serverName,
                                     std::optional<std::vector<std::string>> alpn = std::nullopt) {
  HelloInputs in;
  in.serverName = std::move(serverName);
  in.alpn = std::move(alpn);
  for (std::size_t i = 0; i < 32; ++i) in.random[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < 32; ++i) in.sessionId.push_back(static_cast<std::uint8_t>(0x20 + i));
  for (auto g : builder.keyShareGroups()) in.keyShares.push_back({g, placeholderKey(g)});
  return in;
}

inline Bytes wrapRecord(const Bytes& message) {
  Bytes r{0x16, 0x03, 0x01, static_cast<std::uint8_t>(message.size() >> 8),
          static_cast<std::uint8_t>(message.size())};
  r.insert(r.end(), message.begin(), message.end());
  return r;
}

// A hex file under tests/tls/hello/data/, white space ignored.
inline Bytes loadHexFile(const std::string& relative) {
  const char* root = std::getenv("VESTRAL_SOURCE_DIR");
  std::ifstream f(std::string(root ? root : ".") + "/tests/tls/hello/data/" + relative);
  std::string text, word;
  while (f >> word) text += word;
  return vestral::testing::fromHex(text);
}

inline nlohmann::json loadReference(const std::string& profile) {
  const char* root = std::getenv("VESTRAL_SOURCE_DIR");
  std::ifstream f(std::string(root ? root : ".") + "/tests/tls/hello/data/" + profile + ".json");
  return nlohmann::json::parse(f);
}

// A DNS name of exactly `length` bytes.
inline std::string hostOfLength(std::size_t length) {
  std::string name;
  std::size_t remaining = length;
  while (remaining > 0) {
    std::size_t label = std::min<std::size_t>(63, remaining);
    if (remaining - label == 1) --label;  // never end on a dot
    name.append(label, 'a');
    remaining -= label;
    if (remaining > 0) {
      name += '.';
      --remaining;
    }
  }
  return name;
}

inline ProfileId profileId(const std::string& name) {
  if (name == "firefox") return ProfileId::kFirefox;
  if (name == "safari") return ProfileId::kSafari;
  if (name == "edge") return ProfileId::kEdge;
  if (name == "random") return ProfileId::kRandom;
  if (name == "chrome156") return ProfileId::kChrome156;
  if (name == "firefox153") return ProfileId::kFirefox153;
  return ProfileId::kChrome;
}

}  // namespace vestral::tls::testing
