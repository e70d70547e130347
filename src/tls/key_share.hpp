// Ephemeral key shares for the named groups the engine supports: X25519, the NIST curves and
// the hybrid X25519MLKEM768.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/random.hpp"

namespace vestral::tls {

class KeyShareSecret {
 public:
  virtual ~KeyShareSecret() = default;
  virtual std::uint16_t group() const = 0;
  // What goes into the ClientHello's key_share entry.
  virtual const Bytes& publicShare() const = 0;
  // The shared secret for the server's key_share entry; an error for a malformed share.
  virtual Result<Bytes> sharedSecret(ByteView serverShare) = 0;
};

bool keyShareSupported(std::uint16_t group);
// Errors only for a group outside keyShareSupported().
Result<std::unique_ptr<KeyShareSecret>> makeKeyShare(std::uint16_t group, RandomSource& random);

// One share per group, in order. With `reuseX25519` a standalone x25519 share is the same key as
// the x25519 half of the X25519MLKEM768 share (a browser does this to save a key generation);
// otherwise every share has keys of its own.
Result<std::vector<std::unique_ptr<KeyShareSecret>>> makeKeyShares(
    std::span<const std::uint16_t> groups, RandomSource& random, bool reuseX25519);

}  // namespace vestral::tls
