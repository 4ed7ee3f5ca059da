#pragma once
// Pending circle events of the sweep, two interchangeable ways.
//
// Both queues hand out events in the same order: smallest key (the top of the event's empty
// circle) first, then smallest vertex x, and among events equal in both the one queued last.
//
// BucketQueue keeps 4s buckets spread evenly over the y range of the sites, each a list sorted
// in that order. It is cheap while few events share a bucket, but on large uniform inputs the
// pending events crowd into the few buckets just above the sweep line and each insertion walks
// a list of hundreds. HeapQueue keeps an eight-way heap of the same order and costs O(log q) per
// operation whatever the distribution; the plug-in uses it.
//
// The two would differ only for a key that is not a number (the buckets file such an event in
// bucket 0, the heap at its front); that takes an overflow in the crossing of two bisectors,
// which the scaling of the coordinates (coordinate_scale.h) rules out.

#include <cstdint>

#include "plugins/trisweep/call_context.h"
#include "plugins/trisweep/geometry.h"
#include "plugins/trisweep/records.h"

namespace kelvora::trisweep {

// Where the next circle event happens: its vertex x and its key.
struct EventPoint {
  double x;
  double key;
};

struct BucketQueue {
  HalfEdge** heads = nullptr;
  std::int64_t bucket_count = 0;
  std::int64_t count = 0;
  std::int64_t lowest = 0;  // no bucket below this one holds an entry
};

// What the heap keeps of one pending event besides its key.
struct HeapEvent {
  double x;
  std::uint64_t order;  // pushes before this one; larger is newer
  HalfEdge* edge;
};

// Keys and events sit in two arrays, slot for slot: finding the earliest of eight children reads
// their keys only, one cache line (the keys' storage is placed so that every group of siblings
// starts a line).
struct HeapQueue {
  double* keys = nullptr;
  HeapEvent* events = nullptr;
  void* key_block = nullptr;  // the allocation behind `keys`
  std::int64_t count = 0;
  std::int64_t capacity = 0;
  std::uint64_t pushes = 0;
};

// Bucket of `value` in a table of `size` slots: the value truncated toward zero and clamped to
// [0, size - 1]; a value that is not a number goes to slot 0.
std::int64_t bucket_of(double value, std::int64_t size);

// An empty queue sized for the call (4s buckets, or room for 4s entries before it grows).
void queue_init(CallContext& ctx, BucketQueue& q);
void queue_init(CallContext& ctx, HeapQueue& q);

inline bool queue_empty(const BucketQueue& q) {
  return q.count == 0;
}
inline bool queue_empty(const HeapQueue& q) {
  return q.count == 0;
}

// The first step of queuing, the same for both queues: h's pending event is at v, which gains
// a reference, with key v.y + offset. Answers the key.
inline double set_event(HalfEdge* h, Site* v, double offset) {
  h->vertex = v;
  add_reference(v);
  h->key = v->y + offset;
  return h->key;
}

// Queues h's circle event at vertex v with key v.y + offset; v gains a reference.
void queue_push(CallContext& ctx, BucketQueue& q, HalfEdge* h, Site* v, double offset);
void queue_push(CallContext& ctx, HeapQueue& q, HalfEdge* h, Site* v, double offset);

// Withdraws h's pending event, if it has one: its vertex loses a reference and h forgets it.
void queue_remove(CallContext& ctx, BucketQueue& q, HalfEdge* h);
void queue_remove(CallContext& ctx, HeapQueue& q, HalfEdge* h);

// queue_remove(h) then queue_push(h, v, offset); the heap moves h's entry in place.
void queue_replace(CallContext& ctx, BucketQueue& q, HalfEdge* h, Site* v, double offset);
void queue_replace(CallContext& ctx, HeapQueue& q, HalfEdge* h, Site* v, double offset);

// The first event. The queue must not be empty.
EventPoint queue_peek(BucketQueue& q);
EventPoint queue_peek(const HeapQueue& q);

// The half-edge of the first event, or null when the bucketed queue cannot tell without
// searching. The queue must not be empty. Changes nothing.
HalfEdge* queue_first_edge(const BucketQueue& q);
inline HalfEdge* queue_first_edge(const HeapQueue& q) {
  return q.events[0].edge;
}

// Asks for the memory of h's queue entry, if it has one, ahead of its use. Changes nothing.
inline void queue_prefetch_entry(const BucketQueue&, const HalfEdge*) {}
inline void queue_prefetch_entry(const HeapQueue& q, const HalfEdge* h) {
  if (h->heap_slot == kNotQueued) return;
  __builtin_prefetch(q.keys + h->heap_slot);
  __builtin_prefetch(q.events + h->heap_slot);
}

// Removes the first event and returns its half-edge, which keeps its vertex. The queue must
// not be empty; with buckets, queue_peek must have been called since the last change.
HalfEdge* queue_pop(BucketQueue& q);
HalfEdge* queue_pop(HeapQueue& q);

}  // namespace kelvora::trisweep
