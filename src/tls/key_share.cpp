#include "tls/key_share.hpp"

#include <algorithm>
#include <array>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "tls/crypto.hpp"
#include "tls/hello/client_hello.hpp"
#include "tls/mlkem768.hpp"

namespace vestral::tls {
namespace {

constexpr std::uint16_t kGroupSecp521r1 = 0x0019;

Result<Bytes> derive(EVP_PKEY* own, EVP_PKEY* peer) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(own, nullptr),
                                                                  EVP_PKEY_CTX_free);
  std::size_t n = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &n) != 1) {
    return unexpected(Error("invalid server key share"));
  }
  Bytes out(n);
  if (EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1) return unexpected(Error("invalid server key share"));
  out.resize(n);
  // An all-zero X25519 result means a small-order point.
  std::uint8_t acc = 0;
  for (auto b : out) acc |= b;
  if (acc == 0) return unexpected(Error("invalid server key share"));
  return out;
}

class X25519Share final : public KeyShareSecret {
 public:
  explicit X25519Share(RandomSource& random) {
    std::array<std::uint8_t, 32> priv{};
    fillRandomOrAbort(random, priv);
    key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
    OPENSSL_cleanse(priv.data(), priv.size());
    public_.resize(32);
    std::size_t n = 32;
    EVP_PKEY_get_raw_public_key(key_.get(), public_.data(), &n);
  }
  std::uint16_t group() const override { return kGroupX25519; }
  const Bytes& publicShare() const override { return public_; }
  Result<Bytes> sharedSecret(ByteView serverShare) override {
    if (serverShare.size() != 32) return unexpected(Error("invalid server key share"));
    PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, serverShare.data(), serverShare.size()));
    if (!peer) return unexpected(Error("invalid server key share"));
    return derive(key_.get(), peer.get());
  }

 private:
  PkeyPtr key_;
  Bytes public_;
};

class EcShare final : public KeyShareSecret {
 public:
  EcShare(std::uint16_t group, const char* curve) : group_(group) {
    key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
    std::size_t n = 0;
    EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &n);
    public_.resize(n);
    EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, public_.data(), n, &n);
  }
  bool ok() const { return key_ && !public_.empty(); }
  std::uint16_t group() const override { return group_; }
  const Bytes& publicShare() const override { return public_; }
  Result<Bytes> sharedSecret(ByteView serverShare) override {
    // Only the uncompressed form, of exactly our own length: TLS 1.3 has no other, and our TLS 1.2
    // hellos offer no other point format.
    if (serverShare.size() != public_.size() || serverShare[0] != 4) {
      return unexpected(Error("invalid server key share"));
    }
    PkeyPtr peer(EVP_PKEY_new());
    if (!peer || EVP_PKEY_copy_parameters(peer.get(), key_.get()) != 1 ||
        EVP_PKEY_set1_encoded_public_key(peer.get(), serverShare.data(), serverShare.size()) != 1) {
      return unexpected(Error("invalid server key share"));
    }
    return derive(key_.get(), peer.get());
  }

 private:
  std::uint16_t group_;
  PkeyPtr key_;
  Bytes public_;
};

// Client share: ML-KEM-768 encapsulation key || X25519 public key.
// Server share: ML-KEM-768 ciphertext || X25519 public key. Secret: ML-KEM secret || X25519 secret.
class HybridShare final : public KeyShareSecret {
 public:
  explicit HybridShare(RandomSource& random) : HybridShare(std::make_shared<X25519Share>(random), random) {}
  HybridShare(std::shared_ptr<X25519Share> x25519, RandomSource& random) : x25519_(std::move(x25519)) {
    std::array<std::uint8_t, mlkem768::kSeedBytes> d{}, z{};
    fillRandomOrAbort(random, d);
    fillRandomOrAbort(random, z);
    public_.resize(mlkem768::kEncapsulationKeyBytes);
    mlkem768::keyGen(d, z, std::span<std::uint8_t, mlkem768::kEncapsulationKeyBytes>(public_.data(), public_.size()),
                     dk_);
    OPENSSL_cleanse(d.data(), d.size());
    OPENSSL_cleanse(z.data(), z.size());
    public_.insert(public_.end(), x25519_->publicShare().begin(), x25519_->publicShare().end());
  }
  ~HybridShare() override { OPENSSL_cleanse(dk_.data(), dk_.size()); }
  std::uint16_t group() const override { return kGroupX25519MLKEM768; }
  const Bytes& publicShare() const override { return public_; }
  Result<Bytes> sharedSecret(ByteView serverShare) override {
    if (serverShare.size() != mlkem768::kCiphertextBytes + 32) return unexpected(Error("invalid server key share"));
    auto ecdh = x25519_->sharedSecret(serverShare.subspan(mlkem768::kCiphertextBytes));
    if (!ecdh) return ecdh;
    Bytes out(mlkem768::kSharedSecretBytes);
    mlkem768::decaps(dk_, serverShare.first<mlkem768::kCiphertextBytes>(),
                     std::span<std::uint8_t, mlkem768::kSharedSecretBytes>(out.data(), out.size()));
    out.insert(out.end(), ecdh->begin(), ecdh->end());
    return out;
  }

 private:
  std::shared_ptr<X25519Share> x25519_;
  std::array<std::uint8_t, mlkem768::kDecapsulationKeyBytes> dk_{};
  Bytes public_;
};

// The standalone x25519 entry of a hello whose hybrid share carries the same key.
class SharedX25519Share final : public KeyShareSecret {
 public:
  explicit SharedX25519Share(std::shared_ptr<X25519Share> key) : key_(std::move(key)) {}
  std::uint16_t group() const override { return kGroupX25519; }
  const Bytes& publicShare() const override { return key_->publicShare(); }
  Result<Bytes> sharedSecret(ByteView serverShare) override { return key_->sharedSecret(serverShare); }

 private:
  std::shared_ptr<X25519Share> key_;
};

const char* curveName(std::uint16_t group) {
  switch (group) {
    case kGroupSecp256r1: return "P-256";
    case kGroupSecp384r1: return "P-384";
    case kGroupSecp521r1: return "P-521";
    default: return nullptr;
  }
}

}  // namespace

bool keyShareSupported(std::uint16_t group) {
  return group == kGroupX25519 || group == kGroupX25519MLKEM768 || curveName(group) != nullptr;
}

Result<std::unique_ptr<KeyShareSecret>> makeKeyShare(std::uint16_t group, RandomSource& random) {
  if (group == kGroupX25519) return std::make_unique<X25519Share>(random);
  if (group == kGroupX25519MLKEM768) return std::make_unique<HybridShare>(random);
  if (const char* curve = curveName(group)) {
    auto share = std::make_unique<EcShare>(group, curve);
    if (share->ok()) return share;
  }
  return unexpected(errorf("no key share for group 0x{:04x}", group));
}

Result<std::vector<std::unique_ptr<KeyShareSecret>>> makeKeyShares(
    std::span<const std::uint16_t> groups, RandomSource& random, bool reuseX25519) {
  const auto has = [&](std::uint16_t g) { return std::find(groups.begin(), groups.end(), g) != groups.end(); };
  std::shared_ptr<X25519Share> sharedKey;
  if (reuseX25519 && has(kGroupX25519) && has(kGroupX25519MLKEM768))
    sharedKey = std::make_shared<X25519Share>(random);
  std::vector<std::unique_ptr<KeyShareSecret>> shares;
  for (std::uint16_t group : groups) {
    if (sharedKey && group == kGroupX25519) {
      shares.push_back(std::make_unique<SharedX25519Share>(sharedKey));
    } else if (sharedKey && group == kGroupX25519MLKEM768) {
      shares.push_back(std::make_unique<HybridShare>(sharedKey, random));
    } else {
      auto share = makeKeyShare(group, random);
      if (!share) return unexpected(std::move(share.error()));
      shares.push_back(std::move(*share));
    }
  }
  return shares;
}

}  // namespace vestral::tls
