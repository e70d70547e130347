#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include "tls/cert_verify.hpp"

namespace vestral::tls {
namespace {

Bytes compress(std::uint16_t algorithm, const Bytes& in) {
  Bytes out;
  switch (algorithm) {
    case 1: {
      uLongf n = compressBound(static_cast<uLong>(in.size()));
      out.resize(n);
      compress2(out.data(), &n, in.data(), static_cast<uLong>(in.size()), 9);
      out.resize(n);
      break;
    }
    case 2: {
      std::size_t n = BrotliEncoderMaxCompressedSize(in.size());
      out.resize(n);
      BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(), in.data(), &n,
                            out.data());
      out.resize(n);
      break;
    }
    case 3: {
      out.resize(ZSTD_compressBound(in.size()));
      out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
      break;
    }
  }
  return out;
}

TEST(CertificateCompression, EveryAlgorithmAndItsFailures) {
  Bytes message(5000);
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 7 % 13);
  for (std::uint16_t algorithm : {1, 2, 3}) {
    SCOPED_TRACE(algorithm);
    const Bytes packed = compress(algorithm, message);
    ASSERT_FALSE(packed.empty());
    auto out = decompressCertificate(algorithm, packed, message.size());
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, message);
    // A stated length that differs either way, and garbage, are refused.
    EXPECT_FALSE(decompressCertificate(algorithm, packed, message.size() - 1));
    EXPECT_FALSE(decompressCertificate(algorithm, packed, message.size() + 1));
    EXPECT_FALSE(decompressCertificate(algorithm, Bytes(40, 0xa5), message.size()));
  }
  EXPECT_FALSE(decompressCertificate(4, Bytes{1}, 1));
}

}  // namespace
}  // namespace vestral::tls
