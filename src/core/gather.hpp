// Bytes taken in order from a list of pieces, as if they were one span: one write made of frame
// heads, the caller's data and padding, sealed into records without being joined first.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>

#include "core/bytes.hpp"

namespace vestral {

class GatherCursor {
 public:
  explicit GatherCursor(std::span<const ByteView> pieces) : pieces_(pieces) {
    for (const auto& p : pieces_) remaining_ += p.size();
  }

  std::size_t remaining() const { return remaining_; }

  // Hands the next `n` bytes (at most remaining()) to `f` in contiguous runs, in order.
  template <typename F>
  void take(std::size_t n, F&& f) {
    remaining_ -= n;
    while (n > 0) {
      const ByteView piece = pieces_[index_];
      const std::size_t k = std::min(n, piece.size() - offset_);
      if (k > 0) f(piece.subspan(offset_, k));
      offset_ += k;
      n -= k;
      if (offset_ == piece.size()) {
        ++index_;
        offset_ = 0;
      }
    }
  }

  // Copies the next out.size() bytes into `out`.
  void copyTo(std::span<std::uint8_t> out) {
    std::size_t at = 0;
    take(out.size(), [&](ByteView run) {
      std::memcpy(out.data() + at, run.data(), run.size());
      at += run.size();
    });
  }

 private:
  std::span<const ByteView> pieces_;
  std::size_t index_ = 0;
  std::size_t offset_ = 0;
  std::size_t remaining_ = 0;
};

}  // namespace vestral
