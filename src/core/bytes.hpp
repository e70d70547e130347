// Bounds-checked big-endian byte reader and a writer that fills in length prefixes.
// Every parser and builder of the wire formats goes through these two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace vestral {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Leaves what a resize adds uninitialized, so that a buffer sealed or copied into right after it
// grows is not zeroed first. Every byte a resize adds must be written before the buffer is used.
template <typename T>
struct UninitAllocator : std::allocator<T> {
  UninitAllocator() = default;
  template <typename U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}

  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
// Output buffers on the bulk path: records are written into them in place.
using ScratchBytes = std::vector<std::uint8_t, UninitAllocator<std::uint8_t>>;

inline ByteView asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view asText(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Appends to a queue held in `buf` and read from `offset` on. The consumed front is dropped once
// it is at least half the buffer, so a queue that never drains completely neither grows without
// bound nor reallocates on every append.
inline void appendQueued(Bytes& buf, std::size_t& offset, ByteView data) {
  if (offset > 0 && offset * 2 >= buf.size()) {
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(offset));
    offset = 0;
  }
  buf.insert(buf.end(), data.begin(), data.end());
}

// Reads from a view it does not own. A failed read consumes nothing and returns false.
class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(ByteView data) : data_(data) {}

  std::size_t remaining() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  ByteView rest() const { return data_; }

  bool u8(std::uint8_t& v) { return uint(1, v); }
  bool u16(std::uint16_t& v) { return uint(2, v); }
  bool u24(std::uint32_t& v) { return uint(3, v); }
  bool u32(std::uint32_t& v) { return uint(4, v); }
  bool u64(std::uint64_t& v) { return uint(8, v); }

  bool bytes(std::size_t n, ByteView& out) {
    if (data_.size() < n) return false;
    out = data_.first(n);
    data_ = data_.subspan(n);
    return true;
  }
  bool skip(std::size_t n) {
    ByteView ignored;
    return bytes(n, ignored);
  }
  // A block preceded by its length in `prefixBytes` (1, 2, 3) big-endian bytes.
  bool prefixed(std::size_t prefixBytes, ByteReader& out) {
    ByteReader copy = *this;
    std::uint64_t n = 0;
    ByteView body;
    if (!copy.uint(prefixBytes, n) || !copy.bytes(n, body)) return false;
    *this = copy;
    out = ByteReader(body);
    return true;
  }
  bool prefixed8(ByteReader& out) { return prefixed(1, out); }
  bool prefixed16(ByteReader& out) { return prefixed(2, out); }
  bool prefixed24(ByteReader& out) { return prefixed(3, out); }

 private:
  template <typename T>
  bool uint(std::size_t n, T& v) {
    if (data_.size() < n) return false;
    std::uint64_t x = 0;
    for (std::size_t i = 0; i < n; ++i) x = (x << 8) | data_[i];
    v = static_cast<T>(x);
    data_ = data_.subspan(n);
    return true;
  }

  ByteView data_;
};

// Appends to a vector it does not own. A block that outgrows its length prefix marks the
// writer as failed (`ok()` false) instead of writing a wrong length.
class ByteWriter {
 public:
  explicit ByteWriter(Bytes& out) : out_(out) {}

  bool ok() const { return ok_; }
  std::size_t size() const { return out_.size(); }
  Bytes& buffer() { return out_; }

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) { uint(v, 2); }
  void u24(std::uint32_t v) { uint(v, 3); }
  void u32(std::uint32_t v) { uint(v, 4); }
  void u64(std::uint64_t v) { uint(v, 8); }
  void bytes(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void text(std::string_view s) { bytes(asBytes(s)); }
  void zeros(std::size_t n) { out_.insert(out_.end(), n, 0); }

  // Writes a `prefixBytes`-long length, then whatever `body(writer)` appends.
  template <typename F>
  void prefixed(std::size_t prefixBytes, F&& body) {
    const std::size_t at = out_.size();
    out_.insert(out_.end(), prefixBytes, 0);
    body(*this);
    const std::uint64_t n = out_.size() - at - prefixBytes;
    if (prefixBytes < 8 && n >= (std::uint64_t{1} << (8 * prefixBytes))) {
      ok_ = false;
      return;
    }
    for (std::size_t i = 0; i < prefixBytes; ++i) {
      out_[at + i] = static_cast<std::uint8_t>(n >> (8 * (prefixBytes - 1 - i)));
    }
  }
  template <typename F>
  void prefixed8(F&& body) { prefixed(1, std::forward<F>(body)); }
  template <typename F>
  void prefixed16(F&& body) { prefixed(2, std::forward<F>(body)); }
  template <typename F>
  void prefixed24(F&& body) { prefixed(3, std::forward<F>(body)); }

 private:
  void uint(std::uint64_t v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * (n - 1 - i))));
  }

  Bytes& out_;
  bool ok_ = true;
};

}  // namespace vestral
