#pragma once
// Per-call record pools and the call's allocator.
//
// Records are never allocated one by one: a pool hands out released records first, and
// otherwise the next unused record of its newest block. Its first block holds `block_size`
// records and each later one twice as many as the one before, up to kLargestPoolBlock bytes, so
// that a pool which grows to millions of records (a circle keeps its whole front to the end)
// lies in a few large blocks instead of thousands of small ones. Nothing is ever given back to
// the host: it reclaims every block when the call returns or is abandoned.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <sys/mman.h>

#include "plugins/mex/mex_interface.h"

namespace kelvora::trisweep {

// The sweep reads its records in an order unrelated to where they lie: once they fill hundreds
// of megabytes, nearly every record is on a page the address cache does not hold, and with
// 4 KiB pages every first touch is a fault of its own. Large blocks therefore ask the kernel to
// back them with 2 MiB pages where it can (the whole pages inside the block; a kernel without
// them, or set never to use them, ignores the advice).
inline constexpr std::uintptr_t kLargePage = std::uintptr_t{1} << 21;

inline void advise_large_pages(void* block, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (start + kLargePage - 1) & ~(kLargePage - 1);
  const std::uintptr_t last = (start + bytes) & ~(kLargePage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)block;
  (void)bytes;
#endif
}

// Zero-filled memory for `count` objects of `size` bytes from the host's per-call allocator.
// Abandons the call with "Out of memory." when the host has none to give; never returns null.
inline void* call_calloc(std::size_t count, std::size_t size) {
  void* block = mxCalloc(count, size);
  if (block == nullptr) mexErrMsgTxt("Out of memory.");
  advise_large_pages(block, count * size);
  return block;
}

// `bytes` bytes from the host's per-call allocator, left as the memory held them, for records
// the sweep writes before it reads. GNU Octave's mxCalloc writes zeros over the whole block
// itself, so every 4 KiB page of it is touched (a fault each) before the advice for 2 MiB
// pages is given; a block left as it is meets the advice untouched. Abandons the call with
// "Out of memory." when the host has none to give; never returns null.
inline void* call_malloc(std::size_t bytes) {
  void* block = mxMalloc(bytes);
  if (block == nullptr) mexErrMsgTxt("Out of memory.");
  advise_large_pages(block, bytes);
  return block;
}

inline constexpr std::size_t kCacheLine = 64;

// The first cache-line boundary at or after `block`, which must have a line to spare.
inline void* line_aligned(void* block) {
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  return reinterpret_cast<void*>((start + kCacheLine - 1) & ~std::uintptr_t{kCacheLine - 1});
}

// `count` zero-filled objects of type T from the call's allocator.
template <class T>
T* call_array(std::int64_t count) {
  static_assert(std::is_trivially_copyable_v<T>);
  return static_cast<T*>(call_calloc(static_cast<std::size_t>(count), sizeof(T)));
}

// Makes room for `needed` elements in `array` (of `capacity` elements, or null), keeping its
// first `used` ones: a new array at least twice as large takes their place.
template <class T>
void reserve_array(T*& array, std::int64_t& capacity, std::int64_t used, std::int64_t needed) {
  if (needed <= capacity) return;
  const std::int64_t larger = std::max(needed, 2 * capacity);
  T* moved = call_array<T>(larger);
  if (used > 0) {
    std::memcpy(static_cast<void*>(moved), array, static_cast<std::size_t>(used) * sizeof(T));
  }
  mxFree(array);
  array = moved;
  capacity = larger;
}

// Blocks stop doubling at this size: larger ones would only leave more of the last one unused.
inline constexpr std::int64_t kLargestPoolBlock = std::int64_t{32} << 20;

template <class Record>
struct RecordPool {
  Record* free = nullptr;       // released records
  Record* unused = nullptr;     // the newest block's records not yet handed out
  Record* block_end = nullptr;  // the end of the newest block
  std::int64_t block_size = 1;  // records in the next block
};

// An empty pool whose first block holds `block_size` records.
template <class Record>
RecordPool<Record> make_pool(std::int64_t block_size) {
  return RecordPool<Record>{nullptr, nullptr, nullptr, block_size};
}

// The free list runs through the records themselves: a free record's first eight bytes hold
// the next free record, so the link costs no field. The records are plain data, so their
// bytes may be copied in and out.
template <class Record>
void set_free_link(Record* record, Record* next) {
  static_assert(std::is_trivially_copyable_v<Record> && sizeof(Record) >= sizeof(Record*));
  std::memcpy(static_cast<void*>(record), &next, sizeof next);
}
template <class Record>
Record* free_link(const Record* record) {
  Record* next;
  std::memcpy(&next, static_cast<const void*>(record), sizeof next);
  return next;
}

// Puts `record` at the head of the free list.
template <class Record>
void pool_give(RecordPool<Record>& pool, Record* record) {
  set_free_link(record, pool.free);
  pool.free = record;
}

// Starts a new block, twice the size of the one before up to kLargestPoolBlock bytes. Its records
// are handed out in order, so a block's pages are touched only as the pool grows into them. The
// first record starts a cache line: a line (64 bytes) then fills exactly one cache line and a
// half-edge (32) half of one, instead of straddling two (with 64-byte half-edges, a million
// points on a circle took 0.8 of the time of blocks as the host aligns them, to 16 bytes).
template <class Record>
void add_block(RecordPool<Record>& pool) {
  const std::size_t bytes = static_cast<std::size_t>(pool.block_size) * sizeof(Record);
  pool.unused = static_cast<Record*>(line_aligned(call_malloc(bytes + kCacheLine)));
  pool.block_end = pool.unused + pool.block_size;
  const std::int64_t largest = kLargestPoolBlock / std::int64_t{sizeof(Record)};
  pool.block_size = std::max(pool.block_size, std::min(2 * pool.block_size, largest));
}

// A record from the pool: the last one released, or else a fresh one. A released record keeps
// whatever it held, its first eight bytes overwritten by the free list, and a fresh one whatever
// the memory held: the caller sets every field it relies on.
template <class Record>
Record* pool_take(RecordPool<Record>& pool) {
  if (Record* record = pool.free) {
    pool.free = free_link(record);
    return record;
  }
  if (pool.unused == pool.block_end) add_block(pool);
  return pool.unused++;
}

}  // namespace kelvora::trisweep
