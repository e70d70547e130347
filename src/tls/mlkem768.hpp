// ML-KEM-768 (FIPS 203), for the X25519MLKEM768 hybrid key share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vestral::tls::mlkem768 {

inline constexpr std::size_t kSeedBytes = 32;
inline constexpr std::size_t kEncapsulationKeyBytes = 1184;
inline constexpr std::size_t kDecapsulationKeyBytes = 2400;
inline constexpr std::size_t kCiphertextBytes = 1088;
inline constexpr std::size_t kSharedSecretBytes = 32;

// ML-KEM.KeyGen_internal(d, z).
void keyGen(std::span<const std::uint8_t, kSeedBytes> d, std::span<const std::uint8_t, kSeedBytes> z,
            std::span<std::uint8_t, kEncapsulationKeyBytes> ek,
            std::span<std::uint8_t, kDecapsulationKeyBytes> dk);

// ML-KEM.Encaps_internal(ek, m); false when `ek` fails the modulus check.
bool encaps(std::span<const std::uint8_t, kEncapsulationKeyBytes> ek,
            std::span<const std::uint8_t, kSeedBytes> m, std::span<std::uint8_t, kCiphertextBytes> ct,
            std::span<std::uint8_t, kSharedSecretBytes> sharedSecret);

// ML-KEM.Decaps_internal(dk, ct), with implicit rejection.
void decaps(std::span<const std::uint8_t, kDecapsulationKeyBytes> dk,
            std::span<const std::uint8_t, kCiphertextBytes> ct,
            std::span<std::uint8_t, kSharedSecretBytes> sharedSecret);

}  // namespace vestral::tls::mlkem768
