#pragma once
// Per-call record pools and the call's allocator.
//
// Records are never allocated one by one: an empty pool takes one zero-filled block of
// `block_size` records from the host's per-call allocator and threads it onto its free list so
// that the last record of the block is handed out first. Released records go to the head of
// the list and are handed out again at once. Nothing is ever given back to the host: it
// reclaims every block when the call returns or is abandoned.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "plugins/mex/mex_interface.h"

namespace kelvora::trisweep {

// Zero-filled memory for `count` objects of `size` bytes from the host's per-call allocator.
// Abandons the call with "Out of memory." when the host has none to give; never returns null.
inline void* call_calloc(std::size_t count, std::size_t size) {
  void* block = mxCalloc(count, size);
  if (block == nullptr) mexErrMsgTxt("Out of memory.");
  return block;
}

template <class Record>
struct RecordPool {
  Record* free = nullptr;
  std::int64_t block_size = 1;
};

// An empty pool that refills itself by blocks of `block_size` records.
template <class Record>
RecordPool<Record> make_pool(std::int64_t block_size) {
  return RecordPool<Record>{nullptr, block_size};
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

// A record from the pool. It keeps whatever it held when it was released, its first eight
// bytes overwritten by the free list (zeros for a fresh block): the caller sets every field it
// relies on.
template <class Record>
Record* pool_take(RecordPool<Record>& pool) {
  if (pool.free == nullptr) {
    auto* block = static_cast<Record*>(
        call_calloc(static_cast<std::size_t>(pool.block_size), sizeof(Record)));
    for (std::int64_t i = 0; i < pool.block_size; ++i) pool_give(pool, &block[i]);
  }
  Record* record = pool.free;
  pool.free = free_link(record);
  return record;
}

}  // namespace kelvora::trisweep
