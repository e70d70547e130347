// Deterministic and failing random sources for the tunnel protocol's tests.
#pragma once

#include <cstdint>
#include <vector>

#include "core/random.hpp"

namespace vestral::wire::testing {

// A fixed pseudo-random stream (splitmix64), so packets and padding repeat run to run.
class SeededRandom final : public RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed = 1) : state_(seed) {}
  Status fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) {
      if (left_ == 0) {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        word_ = z ^ (z >> 31);
        left_ = 8;
      }
      b = static_cast<std::uint8_t>(word_);
      word_ >>= 8;
      --left_;
    }
    return {};
  }

 private:
  std::uint64_t state_;
  std::uint64_t word_ = 0;
  int left_ = 0;
};

// Hands out the scripted bytes first, then counts up from 0 (wrapping), and remembers how much
// was asked for.
class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(std::vector<std::uint8_t> script = {}) : script_(std::move(script)) {}
  Status fill(std::span<std::uint8_t> out) override {
    for (auto& b : out)
      b = pos_ < script_.size() ? script_[pos_++] : static_cast<std::uint8_t>(counter_++);
    drawn += out.size();
    return {};
  }
  std::size_t drawn = 0;

 private:
  std::vector<std::uint8_t> script_;
  std::size_t pos_ = 0;
  std::uint8_t counter_ = 0;
};

// Fails every request whose size is not in `allowed`.
class FailingRandom final : public RandomSource {
 public:
  explicit FailingRandom(std::vector<std::size_t> allowed = {}) : allowed_(std::move(allowed)) {}
  Status fill(std::span<std::uint8_t> out) override {
    for (std::size_t n : allowed_) {
      if (n == out.size()) return inner_.fill(out);
    }
    return unexpected(Error("entropy source unavailable"));
  }

 private:
  std::vector<std::size_t> allowed_;
  SeededRandom inner_;
};

}  // namespace vestral::wire::testing
