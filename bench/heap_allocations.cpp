#include "bench/heap_allocations.h"

#include <atomic>
#include <cstddef>

namespace {

// Relaxed order is enough: the count is read only to compare totals, never to order memory.
std::atomic<long> allocations{0};

}  // namespace

namespace kelvora::bench {

long heap_allocations() {
  return allocations.load(std::memory_order_relaxed);
}

}  // namespace kelvora::bench

// These replace the C library's entry points for the whole program; glibc's own internal
// entry points do the work.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);

void* malloc(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}
}
