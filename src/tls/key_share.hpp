// Ephemeral key shares for the named groups the engine supports: X25519, the NIST curves and
// the hybrid X25519MLKEM768.
#pragma once

#include <cstdint>
#include <memory>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "tls/random.hpp"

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
Result<std::unique_ptr<KeyShareSecret>> makeKeyShare(std::uint16_t group, Random& random);

}  // namespace vestral::tls
