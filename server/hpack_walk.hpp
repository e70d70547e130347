#pragma once

#include <cstdint>

namespace vestral::server {

// Follows the representations of an HPACK header block a byte at a time, without decoding
// anything, to tell whether the block ends inside one: nginx answers such a block with
// FRAME_SIZE_ERROR, where nghttp2 says COMPRESSION_ERROR. A string whose length is past nginx's
// field limit is its ENHANCE_YOUR_CALM, told as soon as the length is known. Integers longer
// than nginx accepts are its other error: the walk gives up on them, and never reports the block
// as cut.
class HpackWalker {
 public:
  void feed(std::uint8_t b) {
    switch (phase_) {
      case Phase::kGaveUp:
      case Phase::kTooLong:
        return;
      case Phase::kStart:
        startRepresentation(b);
        return;
      case Phase::kStringStart:
        startInteger(b, 7, After::kStringBody);
        return;
      case Phase::kInteger:
        continueInteger(b);
        return;
      case Phase::kStringBody:
        if (--bodyLeft_ == 0) nextPart();
        return;
    }
  }
  // Whether the bytes fed so far stop inside a representation.
  [[nodiscard]] bool inside() const {
    return phase_ != Phase::kStart && phase_ != Phase::kGaveUp && phase_ != Phase::kTooLong;
  }
  // Whether the bytes fed so far end a representation (or none came yet).
  [[nodiscard]] bool between() const { return phase_ == Phase::kStart; }
  // Whether a string's length went past the field limit.
  [[nodiscard]] bool tooLong() const { return phase_ == Phase::kTooLong; }
  // Whether an integer went on longer than nginx reads.
  [[nodiscard]] bool gaveUp() const { return phase_ == Phase::kGaveUp; }
  void reset() { *this = HpackWalker(); }

 private:
  static constexpr int kMaxContinuation = 3;        // nginx's longest integer after its prefix
  static constexpr std::uint64_t kMaxString = 8192;  // nginx's field limit
  enum class Phase : std::uint8_t {
    kStart, kInteger, kStringStart, kStringBody, kGaveUp, kTooLong
  };
  enum class After : std::uint8_t { kRepresentation, kStringBody };

  void startRepresentation(std::uint8_t b) {
    if ((b & 0x80) != 0) {
      strings_ = 0;
      startInteger(b, 7, After::kRepresentation);
    } else if ((b & 0xe0) == 0x20) {
      strings_ = 0;
      startInteger(b, 5, After::kRepresentation);
    } else {
      const int prefix = (b & 0x40) != 0 ? 6 : 4;
      // A literal: an index of 0 means the name comes as a string too.
      strings_ = (b & ((1u << prefix) - 1)) == 0 ? 2 : 1;
      startInteger(b, prefix, After::kRepresentation);
    }
  }

  void startInteger(std::uint8_t b, int prefix, After after) {
    const std::uint32_t mask = (1u << prefix) - 1;
    after_ = after;
    value_ = b & mask;
    continuation_ = 0;
    if (value_ == mask) {
      phase_ = Phase::kInteger;
      return;
    }
    endInteger();
  }

  void continueInteger(std::uint8_t b) {
    if (continuation_ == kMaxContinuation) {
      phase_ = Phase::kGaveUp;
      return;
    }
    value_ += std::uint64_t{b & 0x7fu} << (7 * continuation_);
    ++continuation_;
    if ((b & 0x80) == 0) endInteger();
  }

  void endInteger() {
    if (after_ == After::kRepresentation) {
      nextPart();
      return;
    }
    if (value_ > kMaxString) {
      phase_ = Phase::kTooLong;
      return;
    }
    bodyLeft_ = value_;
    if (bodyLeft_ == 0) {
      nextPart();
      return;
    }
    phase_ = Phase::kStringBody;
  }

  // The representation's next string, or the next representation.
  void nextPart() {
    if (strings_ == 0) {
      phase_ = Phase::kStart;
      return;
    }
    --strings_;
    phase_ = Phase::kStringStart;
  }

  Phase phase_ = Phase::kStart;
  After after_ = After::kRepresentation;
  int strings_ = 0;       // strings left in the current representation
  int continuation_ = 0;  // bytes of the current integer after its prefix
  std::uint64_t value_ = 0;
  std::uint64_t bodyLeft_ = 0;
};

}  // namespace vestral::server
