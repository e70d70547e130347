// Shared frame buffers, lent to a connection only while it has bytes to move, so idle
// connections hold no large buffers and steady traffic reuses the same few.
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "core/bytes.hpp"

namespace vestral::wire {

class BufferPool {
 public:
  // Buffers start with `capacity` bytes reserved. At most `maxIdle` wait in the pool; buffers
  // grown beyond `maxKeptCapacity` by an unusually large write are freed instead of kept.
  BufferPool(std::size_t capacity, std::size_t maxIdle, std::size_t maxKeptCapacity)
      : capacity_(capacity), maxIdle_(maxIdle), maxKeptCapacity_(maxKeptCapacity) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A buffer of unspecified contents and size, returned to the pool when the lease ends.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), buf_(std::move(other.buf_)) {}
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        release();
        pool_ = std::exchange(other.pool_, nullptr);
        buf_ = std::move(other.buf_);
      }
      return *this;
    }
    ~Lease() { release(); }

    explicit operator bool() const { return pool_ != nullptr; }
    Bytes& buf() { return buf_; }
    void release();

   private:
    friend class BufferPool;
    Lease(BufferPool* pool, Bytes buf) : pool_(pool), buf_(std::move(buf)) {}
    BufferPool* pool_ = nullptr;
    Bytes buf_;
  };

  Lease acquire();
  std::size_t idle() const;

  // Batches of one ObfsConn write.
  static BufferPool& batches();

 private:
  void giveBack(Bytes buf);

  const std::size_t capacity_;
  const std::size_t maxIdle_;
  const std::size_t maxKeptCapacity_;
  mutable std::mutex mu_;
  std::vector<Bytes> idle_;
};

}  // namespace vestral::wire
