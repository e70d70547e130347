// The user's 16-byte identity and its 36-character text form.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vestral::auth {

struct UUID {
  std::array<std::uint8_t, 16> bytes{};

  // Lower-case hex in groups of 8-4-4-4-12.
  std::string String() const;

  friend bool operator==(const UUID&, const UUID&) = default;
};

// A random version-4 identity from the system's secure random source.
Result<UUID> GenerateUUID();

// Accepts any 36-byte text that holds 32 hex digits once every "-" is dropped.
Result<UUID> ParseUUID(std::string_view s);

}  // namespace vestral::auth
