// The server's hot path in the salt search: HKDF-SHA256 keys of many users under one salt, and
// one AES-256 block under each. SHA-256 resumes from the salt's HMAC pads, several users go
// through the SHA instructions side by side, and AES runs on its instructions, where the
// processor has them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "auth/uuid.hpp"
#include "core/bytes.hpp"
#include "wire/handshake.hpp"

namespace vestral::wire {

// SHA-256 chaining state after some whole 64-byte blocks.
using ShaState = std::array<std::uint32_t, 8>;

class SaltKeys {
 public:
  // Users derived side by side in one call.
  static constexpr std::size_t kLanes = 8;

  explicit SaltKeys(ByteView salt);

  // HKDF-SHA256 with one output block: extract keyed with the salt, expand with info (at most 54
  // bytes) and counter 1. `out[i]` is the key of `*users[i]`; at most kLanes users.
  void derive(std::span<const auth::UUID* const> users, std::string_view info,
              std::span<Key> out) const;
  Key derive(const auth::UUID& user, std::string_view info) const;

 private:
  ShaState inner_{};
  ShaState outer_{};
};

// One AES-256 block: `out` = AES(key, in).
void encryptBlock(const Key& key, const std::uint8_t* in, std::uint8_t* out);

}  // namespace vestral::wire
