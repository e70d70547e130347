#include "core/random.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <pthread.h>

namespace vestral {
namespace {

// Fills `out` straight from OpenSSL's DRBG.
Status drawFromOpenssl(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int length; split larger requests.
  while (!out.empty()) {
    const std::size_t n = std::min<std::size_t>(out.size(), 1 << 30);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      const unsigned long code = ERR_get_error();
      std::array<char, 256> text{};
      ERR_error_string_n(code, text.data(), text.size());
      return unexpected(Error(code != 0 ? text.data() : "RAND_bytes failed"));
    }
    out = out.subspan(n);
  }
  return {};
}

// Bumped in a forked child: a thread's block drawn before the fork would otherwise hand the
// same bytes to parent and child.
std::atomic<std::uint64_t> forkGeneration{0};

void onForkChild() {
  forkGeneration.fetch_add(1, std::memory_order_relaxed);
}

// Every RAND_bytes call checks for a fork with a getpid system call, which costs more than the
// bytes on a virtual machine. Small draws are served from a per-thread block of the DRBG's output
// instead: each byte is handed out once and wiped as it leaves; the rest is wiped on thread exit.
class RandomBlock {
 public:
  static constexpr std::size_t kSize = 4096;
  // Larger draws go to the DRBG directly: at most an eighth of a block is thrown away at a refill.
  static constexpr std::size_t kMaxServed = 512;

  RandomBlock() = default;
  RandomBlock(const RandomBlock&) = delete;
  RandomBlock& operator=(const RandomBlock&) = delete;
  // Leaves an empty block behind, so a draw from a later destructor at exit starts afresh.
  ~RandomBlock() {
    discard();
    bytes_.reset();
  }

  Status take(std::span<std::uint8_t> out) {
    const std::uint64_t generation = forkGeneration.load(std::memory_order_relaxed);
    if (generation != generation_) {
      discard();
      generation_ = generation;
    }
    if (kSize - used_ < out.size()) {
      if (!bytes_) bytes_ = std::make_unique<std::array<std::uint8_t, kSize>>();
      if (auto st = drawFromOpenssl(*bytes_); !st) {
        discard();
        return st;
      }
      used_ = 0;
    }
    std::uint8_t* from = bytes_->data() + used_;
    std::memcpy(out.data(), from, out.size());
    OPENSSL_cleanse(from, out.size());
    used_ += out.size();
    return {};
  }

 private:
  void discard() {
    if (bytes_) OPENSSL_cleanse(bytes_->data(), bytes_->size());
    used_ = kSize;
  }

  std::unique_ptr<std::array<std::uint8_t, kSize>> bytes_;  // allocated by a thread's first draw
  std::size_t used_ = kSize;
  std::uint64_t generation_ = 0;
};

class SystemRandom final : public RandomSource {
 public:
  SystemRandom() { pthread_atfork(nullptr, nullptr, onForkChild); }

  Status fill(std::span<std::uint8_t> out) override {
    if (out.empty()) return {};
    if (out.size() > RandomBlock::kMaxServed) return drawFromOpenssl(out);
    thread_local RandomBlock block;
    return block.take(out);
  }
};

}  // namespace

RandomSource& systemRandom() {
  static SystemRandom instance;
  return instance;
}

Status fillRandom(RandomSource& rng, std::span<std::uint8_t> out) {
  if (auto st = rng.fill(out); !st)
    return unexpected(wrapf(st.error(), "system random source failed"));
  return {};
}

void fillRandomOrAbort(RandomSource& rng, std::span<std::uint8_t> out) {
  if (auto st = rng.fill(out); !st) fatal("system random source failed", st.error());
}

int randomInt(int min, int max, RandomSource& rng) {
  if (min >= max) return min;
  const std::uint64_t range = static_cast<std::uint64_t>(static_cast<std::int64_t>(max) - min) + 1;
  // Rejection sampling: drop the top partial block so every value keeps the same chance.
  const std::uint64_t limit =
      std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % range;
  for (;;) {
    std::array<std::uint8_t, 8> raw{};
    if (auto st = rng.fill(raw); !st) fatal("system random source failed", st.error());
    std::uint64_t v = 0;
    for (std::uint8_t b : raw) v = (v << 8) | b;
    if (v < limit) return static_cast<int>(min + static_cast<std::int64_t>(v % range));
  }
}

void fatal(std::string_view what, const Error& cause) {
  std::fprintf(stderr, "fatal: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
               cause.message().c_str());
  std::abort();
}

}  // namespace vestral
