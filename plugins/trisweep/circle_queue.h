#pragma once
// Pending circle events of the sweep, in interchangeable ways.
//
// All queues hand out events in the same order: smallest key (the top of the event's empty
// circle) first, then smallest vertex x, and among events equal in both the one queued last.
//
// BucketQueue keeps 4s buckets spread evenly over the y range of the sites, each a list sorted
// in that order. It is cheap while few events share a bucket, but on large uniform inputs the
// pending events crowd into the few buckets just above the sweep line and each insertion walks
// a list of hundreds. HeapQueue keeps an eight-way heap of the same order and costs O(log q) per
// operation whatever the distribution. LadderQueue appends to unsorted buckets and sorts one
// bucket at a time, so that it keeps to a few places in memory however many events wait. The
// plug-in uses GrowingQueue: the heap while few events wait, the ladder once many do.
//
// The bucketed queue would differ from the others only for a key that is not a number (it files
// such an event in bucket 0, the others at their front); that takes an overflow in the crossing
// of two bisectors, which the scaling of the coordinates (coordinate_scale.h) rules out.

#include <cmath>
#include <cstdint>

#include "plugins/trisweep/call_context.h"
#include "plugins/trisweep/geometry.h"
#include "plugins/trisweep/records.h"

namespace kelvora::trisweep {

// One push of the bucketed queue, found by its push order. Links name the next entry of a
// bucket by its push order plus one, 0 for none.
struct BucketEntry {
  double key;
  double x;
  HalfEdge* edge;
  std::uint64_t next;
};

struct BucketQueue {
  std::uint64_t* heads = nullptr;  // each bucket's first entry, as a link
  std::int64_t bucket_count = 0;
  BucketEntry* entries = nullptr;  // by push order
  std::int64_t entry_capacity = 0;
  std::int64_t count = 0;
  std::int64_t lowest = 0;  // no bucket below this one holds an entry
  std::uint64_t pushes = 0;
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

// One push of the ladder queue. A withdrawn event's entry stays where it is and is skipped when
// reached: the queue keeps one bit per push that tells whether it is still pending.
struct LadderEntry {
  double key;
  double x;
  std::uint64_t order;  // pushes before this one; larger is newer
  HalfEdge* edge;
};

// Entries of one bucket, appended in chunks taken from the queue's chunk pool.
inline constexpr int kLadderChunkEntries = 31;
struct LadderChunk {
  LadderChunk* next;
  LadderEntry entries[kLadderChunkEntries];
};

struct LadderBucket {
  LadderChunk* first = nullptr;
  LadderChunk* last = nullptr;
  std::int64_t count = 0;  // entries, withdrawn ones included
  double low = 0.0;        // the smallest and the largest key of those entries
  double high = 0.0;
};

// A row of buckets of equal width over one key range; keys outside it go to the end buckets.
// Bucket `current` has been taken out to be put in order (into the next rung, or into the run);
// all buckets before it are empty.
struct LadderRung {
  double low = 0.0;    // key where bucket 0 starts
  double scale = 0.0;  // buckets per unit of key
  LadderBucket* buckets = nullptr;
  std::int64_t bucket_count = 0;
  std::int64_t capacity = 0;  // buckets allocated
  std::int64_t current = -1;
  std::int64_t lowest = 0;  // no bucket after `current` and before this one holds an entry
};

inline constexpr int kLadderRungs = 8;

// The top rung spreads 4s buckets over the sites' y range, as the bucketed queue does, but a
// push only appends to its bucket. When the sweep reaches the lowest non-empty bucket, that
// bucket is put in order: sorted into the run when it is small, otherwise first spread over a
// new, finer rung across its own key range. Pushes at or below the buckets already taken out go
// to a small binary heap beside the run, and the first event is the earlier of the run's next
// entry and the heap's top. Every push and pop touches only the end of a bucket, the run's
// head and a heap that stays small, however many events wait: a circle keeps nearly all of its
// n events queued to the end and pops them in an order unrelated to where they lie in memory.
struct LadderQueue {
  LadderRung rungs[kLadderRungs];
  int depth = 0;  // rungs in use; rungs[depth - 1] is the finest
  LadderEntry* run = nullptr;
  std::int64_t run_next = 0;
  std::int64_t run_end = 0;
  std::int64_t run_capacity = 0;
  LadderEntry* heap = nullptr;
  std::int64_t heap_count = 0;
  std::int64_t heap_capacity = 0;
  std::uint64_t* pending = nullptr;  // one bit per push order: still pending
  std::int64_t pending_words = 0;    // allocated
  RecordPool<LadderChunk> chunks;
  std::int64_t count = 0;  // pending events
  std::uint64_t pushes = 0;
};

// Whether the ladder's push `order` is still pending.
inline bool is_pending(const LadderQueue& q, std::uint64_t order) {
  return (q.pending[order / 64] >> (order % 64) & 1U) != 0;
}

// The order of the heap and the ladder, of two events given by key, vertex x and push order.
inline bool event_comes_first(double key_a, double x_a, std::uint64_t order_a, double key_b,
                              double x_b, std::uint64_t order_b) {
  if (key_a < key_b) return true;
  if (key_b < key_a) return false;
  // Equal keys, or a key that is not a number: those go first, as bucket 0 would take them.
  if (std::isnan(key_a) != std::isnan(key_b)) return std::isnan(key_a);
  if (x_a < x_b) return true;
  if (x_b < x_a) return false;
  return order_a > order_b;
}

// Whether the sweep takes site p before an event with this key and vertex x: p is lower, or
// level with it and further left (an event exactly at p goes first).
inline bool site_before_event(const Site* p, double key, double x) {
  return p->y < key || (p->y == key && p->x < x);
}

// Buckets per pool block size s of the bucketed queue, and of the ladder's top rung: enough
// that a uniform input keeps its lists short at the small sizes the bucketed queue serves.
inline constexpr std::int64_t kBucketsPerS = 4;

// Bucket of `value` in a table of `size` slots: the value truncated toward zero and clamped to
// [0, size - 1]; a value that is not a number goes to slot 0.
std::int64_t bucket_of(double value, std::int64_t size);

// An empty queue sized for the call (4s buckets, or room for 4s entries before it grows).
void queue_init(CallContext& ctx, BucketQueue& q);
void queue_init(CallContext& ctx, HeapQueue& q);
void queue_init(CallContext& ctx, LadderQueue& q);
// A ladder holding the pending events of a heap, which is left as it was.
void queue_init(CallContext& ctx, LadderQueue& q, const HeapQueue& from);

inline bool queue_empty(const BucketQueue& q) {
  return q.count == 0;
}
inline bool queue_empty(const HeapQueue& q) {
  return q.count == 0;
}
inline bool queue_empty(const LadderQueue& q) {
  return q.count == 0;
}

// The first step of queuing, the same for every queue: h's pending event is at v, with key
// v.y + offset. Answers the key.
inline double set_event(HalfEdge* h, const Vertex& v, double offset) {
  h->has_event = 1;
  return v.y + offset;
}

// The last step of withdrawing, the same for every queue: h forgets its event.
inline void forget_event(HalfEdge* h) {
  h->has_event = 0;
}

// Queues h's circle event at vertex v with key v.y + offset.
void queue_push(CallContext& ctx, BucketQueue& q, HalfEdge* h, const Vertex& v, double offset);
void queue_push(CallContext& ctx, HeapQueue& q, HalfEdge* h, const Vertex& v, double offset);
void queue_push(CallContext& ctx, LadderQueue& q, HalfEdge* h, const Vertex& v, double offset);

// Withdraws h's pending event, if it has one.
void queue_remove(CallContext& ctx, BucketQueue& q, HalfEdge* h);
void queue_remove(CallContext& ctx, HeapQueue& q, HalfEdge* h);
void queue_remove(CallContext& ctx, LadderQueue& q, HalfEdge* h);

// queue_remove(h) then queue_push(h, v, offset); the heap moves h's entry in place.
void queue_replace(CallContext& ctx, BucketQueue& q, HalfEdge* h, const Vertex& v, double offset);
void queue_replace(CallContext& ctx, HeapQueue& q, HalfEdge* h, const Vertex& v, double offset);
void queue_replace(CallContext& ctx, LadderQueue& q, HalfEdge* h, const Vertex& v, double offset);

// Whether the sweep takes site p before the first pending event: when no event is pending,
// when p is lower than the event's key, or level with it and left of its vertex (an event
// exactly at p goes first). The ladder queue puts a bucket in order only when the site lies
// in or above it.
bool site_comes_first(BucketQueue& q, const Site* p);
bool site_comes_first(const HeapQueue& q, const Site* p);
bool site_comes_first(LadderQueue& q, const Site* p);

// The half-edge that is most likely the first event's, or null when the queue cannot tell
// without searching or putting a bucket in order. For prefetching only: the answer may be an
// event already withdrawn. The queue must not be empty.
HalfEdge* queue_first_edge(const BucketQueue& q);
inline HalfEdge* queue_first_edge(const HeapQueue& q) {
  return q.events[0].edge;
}
HalfEdge* queue_first_edge(LadderQueue& q);

// The half-edge of an event k places after the first in the ladder's sorted run, or null when
// the run is shorter, the queue keeps no run or the event has been withdrawn. For prefetching
// only: an event pushed meanwhile may come first. A pending event's half-edge is on the front,
// so its neighbours and lines may be read.
inline HalfEdge* queue_upcoming(const BucketQueue&, std::int64_t) {
  return nullptr;
}
inline HalfEdge* queue_upcoming(const HeapQueue&, std::int64_t) {
  return nullptr;
}
inline HalfEdge* queue_upcoming(const LadderQueue& q, std::int64_t k) {
  if (q.run_next + k >= q.run_end) return nullptr;
  const LadderEntry& e = q.run[q.run_next + k];
  return is_pending(q, e.order) ? e.edge : nullptr;
}

// Removes the first event and returns its half-edge. The queue must not be empty.
HalfEdge* queue_pop(BucketQueue& q);
HalfEdge* queue_pop(HeapQueue& q);
HalfEdge* queue_pop(LadderQueue& q);

// The plug-in's queue: the heap while at most kLadderAbove events wait, the ladder from the push
// that makes more. A uniform input keeps a few thousand events pending, which a heap in the
// cache serves fastest; a circle keeps nearly all n, and the heap would miss the cache at every
// level. Both hand out the same order, so where the change happens does not show in the rows.
template <std::int64_t kLadderAbove>
struct GrowingQueue {
  HeapQueue heap;
  LadderQueue ladder;
  bool grown = false;  // the ladder holds the events
};

template <std::int64_t N>
void queue_init(CallContext& ctx, GrowingQueue<N>& q) {
  queue_init(ctx, q.heap);
}
template <std::int64_t N>
bool queue_empty(const GrowingQueue<N>& q) {
  return q.grown ? queue_empty(q.ladder) : queue_empty(q.heap);
}
template <std::int64_t N>
void queue_push(CallContext& ctx, GrowingQueue<N>& q, HalfEdge* h, const Vertex& v, double offset) {
  if (q.grown) return queue_push(ctx, q.ladder, h, v, offset);
  queue_push(ctx, q.heap, h, v, offset);
  if (q.heap.count <= N) return;
  queue_init(ctx, q.ladder, q.heap);
  q.grown = true;
}
template <std::int64_t N>
void queue_remove(CallContext& ctx, GrowingQueue<N>& q, HalfEdge* h) {
  if (q.grown) return queue_remove(ctx, q.ladder, h);
  queue_remove(ctx, q.heap, h);
}
template <std::int64_t N>
void queue_replace(CallContext& ctx, GrowingQueue<N>& q, HalfEdge* h, const Vertex& v,
                   double offset) {
  if (q.grown) return queue_replace(ctx, q.ladder, h, v, offset);
  queue_replace(ctx, q.heap, h, v, offset);
}
template <std::int64_t N>
bool site_comes_first(GrowingQueue<N>& q, const Site* p) {
  return q.grown ? site_comes_first(q.ladder, p) : site_comes_first(q.heap, p);
}
template <std::int64_t N>
HalfEdge* queue_first_edge(GrowingQueue<N>& q) {
  return q.grown ? queue_first_edge(q.ladder) : queue_first_edge(q.heap);
}
template <std::int64_t N>
HalfEdge* queue_upcoming(const GrowingQueue<N>& q, std::int64_t k) {
  return q.grown ? queue_upcoming(q.ladder, k) : nullptr;
}
template <std::int64_t N>
HalfEdge* queue_pop(GrowingQueue<N>& q) {
  return q.grown ? queue_pop(q.ladder) : queue_pop(q.heap);
}

// The queue of the plug-in: a heap of up to 65,536 events (2 MB, within the second-level
// cache), then the ladder.
using PluginQueue = GrowingQueue<65536>;

// The same with a heap of at most 24 events, for the tests: most sets change queues midway.
using EarlyGrowingQueue = GrowingQueue<24>;

}  // namespace kelvora::trisweep
