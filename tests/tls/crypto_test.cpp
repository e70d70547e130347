#include "tls/crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

namespace vestral::tls {
namespace {

// The MAC keeps per-thread state between calls; each call must still depend only on its inputs,
// an empty key included (which must not fall back to the previous call's key).
TEST(Hmac, MatchesOneShotHmacAcrossCalls) {
  const Bytes longKey(200, 0x0b);  // longer than a block: hashed first
  const Bytes keys[] = {Bytes(32, 0x01), Bytes{}, Bytes(48, 0x02), longKey, Bytes{}};
  const Bytes data = {'t', 'l', 's', '1', '3'};
  for (const EVP_MD* md : {EVP_sha256(), EVP_sha384(), EVP_sha256()}) {
    for (const Bytes& key : keys) {
      std::array<std::uint8_t, EVP_MAX_MD_SIZE> want{};
      unsigned int n = 0;
      static const std::uint8_t kZero = 0;
      HMAC(md, key.empty() ? &kZero : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
           want.data(), &n);
      Bytes got(n);
      hmac(md, key, data, got);
      EXPECT_EQ(got, Bytes(want.begin(), want.begin() + n)) << EVP_MD_get0_name(md) << " key " << key.size();
    }
  }
}

}  // namespace
}  // namespace vestral::tls
