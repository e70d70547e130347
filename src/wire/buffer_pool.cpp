#include "wire/buffer_pool.hpp"

#include "wire/frame.hpp"

namespace vestral::wire {

void BufferPool::Lease::release() {
  if (pool_ == nullptr) return;
  std::exchange(pool_, nullptr)->giveBack(std::move(buf_));
  buf_ = Bytes();
}

BufferPool::Lease BufferPool::acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      Bytes buf = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(buf));
    }
  }
  Bytes buf;
  buf.reserve(capacity_);
  return Lease(this, std::move(buf));
}

std::size_t BufferPool::idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void BufferPool::giveBack(Bytes buf) {
  // Contents stay as they are: readers reuse the buffer's size without refilling it with zeros.
  if (buf.capacity() > maxKeptCapacity_) return;
  std::lock_guard lock(mu_);
  if (idle_.size() < maxIdle_) {
    // Reserve the slot array once so returning a buffer never allocates.
    if (idle_.capacity() < maxIdle_) idle_.reserve(maxIdle_);
    idle_.push_back(std::move(buf));
  }
}

BufferPool& BufferPool::batches() {
  // A relay write of 256 KiB needs a little more than the initial capacity; keep that size.
  // Never destroyed: a connection may still return a buffer during static destruction.
  static BufferPool* pool = new BufferPool(kBatchBufSize, 32, maxDataFramesSize(256 * 1024) * 2);
  return *pool;
}

}  // namespace vestral::wire
