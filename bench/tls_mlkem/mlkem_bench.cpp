/*
 * Times ML-KEM-768 key generation, encapsulation and decapsulation one by one and as a whole
 * exchange. It also compares the project's SHAKE-128 sponge with OpenSSL's. Keys gives each
 * benchmark a real key pair, ciphertext and shared secret built from fresh randomness, so the
 * single-step timings run on valid inputs.
 */
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>

#include "core/random.hpp"
#include "tls/keccak.hpp"
#include "tls/mlkem768.hpp"

namespace {

using namespace vestral::tls;

struct Keys {
  std::array<std::uint8_t, mlkem768::kEncapsulationKeyBytes> ek;
  std::array<std::uint8_t, mlkem768::kDecapsulationKeyBytes> dk;
  std::array<std::uint8_t, mlkem768::kCiphertextBytes> ct;
  std::array<std::uint8_t, 32> ss;

  // 96 random bytes are split into three 32-byte seeds: d and z for keyGen, and the message for
  // encaps.
  Keys() {
    std::array<std::uint8_t, 96> seeds;
    vestral::fillRandomOrAbort(vestral::systemRandom(), seeds);
    mlkem768::keyGen(std::span(seeds).first<32>(), std::span(seeds).subspan<32, 32>(), ek, dk);
    mlkem768::encaps(ek, std::span(seeds).last<32>(), ct, ss);
  }
};

void BM_KeyGen(benchmark::State& state) {
  Keys k;
  // Fixed seeds; bumping d[0] gives a different key each iteration, wrapping after 256.
  std::array<std::uint8_t, 32> d{1}, z{2};
  for (auto _ : state) {
    mlkem768::keyGen(d, z, k.ek, k.dk);
    benchmark::DoNotOptimize(k.dk);
    ++d[0];
  }
}
BENCHMARK(BM_KeyGen);

void BM_Encaps(benchmark::State& state) {
  Keys k;
  // m starts as {3, 0, …}; incrementing its first byte changes the message each iteration.
  std::array<std::uint8_t, 32> m{3};
  for (auto _ : state) {
    benchmark::DoNotOptimize(mlkem768::encaps(k.ek, m, k.ct, k.ss));
    ++m[0];
  }
}
BENCHMARK(BM_Encaps);

void BM_Decaps(benchmark::State& state) {
  Keys k;
  for (auto _ : state) {
    // The same dk and ct each time, so every call repeats one decapsulation.
    mlkem768::decaps(k.dk, k.ct, k.ss);
    benchmark::DoNotOptimize(k.ss);
  }
}
BENCHMARK(BM_Decaps);

// One whole exchange: key generation from fresh randomness, encapsulation, decapsulation.
void BM_Exchange(benchmark::State& state) {
  for (auto _ : state) {
    // Building Keys inside the loop times the randomness, keyGen and encaps; decaps adds the last
    // step.
    Keys k;
    mlkem768::decaps(k.dk, k.ct, k.ss);
    benchmark::DoNotOptimize(k.ss);
  }
}
BENCHMARK(BM_Exchange);

// Our sponge against OpenSSL's one-shot EVP SHAKE-128, at the sizes SampleNTT reads.
void BM_Shake128Ours(benchmark::State& state) {
  // 34 bytes in: the 32-byte seed plus two index bytes that SampleNTT absorbs. 504 bytes out:
  // three 168-byte SHAKE-128 blocks.
  std::array<std::uint8_t, 34> in{};
  std::array<std::uint8_t, 504> out;
  for (auto _ : state) {
    keccak::Shake128 x;
    x.absorb(in);
    x.squeeze(out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Shake128Ours);

void BM_Shake128OpenSsl(benchmark::State& state) {
  std::array<std::uint8_t, 34> in{};
  std::array<std::uint8_t, 504> out;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    // Re-initialised each iteration, so OpenSSL pays for setup just as the sponge does by
    // constructing x.
    EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr);
    EVP_DigestUpdate(ctx, in.data(), in.size());
    EVP_DigestFinalXOF(ctx, out.data(), out.size());
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
}
BENCHMARK(BM_Shake128OpenSsl);

}  // namespace
