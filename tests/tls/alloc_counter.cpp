#include "alloc_counter.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

#include <openssl/crypto.h>

#include "support/sanitizers.hpp"

// ThreadSanitizer's static runtime defines operator new and delete itself: a second definition
// does not link, so that build counts nothing.

#ifndef VESTRAL_TSAN
namespace {
std::atomic<bool> counting{false};
std::atomic<long> count{0};

void note() {
  if (counting.load(std::memory_order_relaxed)) count.fetch_add(1, std::memory_order_relaxed);
}

// libcrypto's allocations count too: a per-record EVP allocation would be just as costly.
void* cryptoMalloc(std::size_t n, const char*, int) {
  note();
  return std::malloc(n);
}
void* cryptoRealloc(void* p, std::size_t n, const char*, int) {
  note();
  return std::realloc(p, n);
}
void cryptoFree(void* p, const char*, int) { std::free(p); }

const bool hooked = CRYPTO_set_mem_functions(cryptoMalloc, cryptoRealloc, cryptoFree) == 1;
}  // namespace

void* operator new(std::size_t n) {
  note();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vestral::testing {
bool allocationsCounted() { return true; }
void countAllocations(bool on) { counting = on; }
void resetAllocations() { count = 0; }
long allocations() { return hooked ? count.load() : -1; }
}  // namespace vestral::testing

#else
namespace vestral::testing {
bool allocationsCounted() { return false; }
void countAllocations(bool) {}
void resetAllocations() {}
long allocations() { return -1; }
}  // namespace vestral::testing
#endif
