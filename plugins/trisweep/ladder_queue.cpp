// The ladder circle-event queue (circle_queue.h): unsorted buckets on rungs of finer and finer
// width, the lowest bucket sorted into a run when the sweep reaches it, a small heap beside the
// run, and a bit per push that tells which pushes are still pending.
//
// Any queue that hands out its pending entries by (key, x, newest first) gives the same events
// in the same order, since no two entries are equal (their push orders differ). The rungs keep
// that order because a bucket's number never decreases as the key grows: every entry of a later
// bucket has a larger key than every entry of the buckets already taken out.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "plugins/trisweep/circle_queue.h"
#include "plugins/trisweep/geometry.h"

namespace kelvora::trisweep {
namespace {

// A bucket of at most this many entries, withdrawn ones included, is sorted straight into the
// run; a larger one is spread over a new rung with about kEntriesPerBucket entries a bucket.
// Sorting a few hundred 32-byte entries stays in the first-level cache.
constexpr std::int64_t kSortAtMost = 256;
constexpr std::int64_t kEntriesPerBucket = 48;
// A new rung has at most this many buckets: spreading a bucket writes to the ends of all of
// them at random, and more ends than the caches hold would miss on nearly every entry. A rung
// too coarse for its entries is spread again, bucket by bucket.
constexpr std::int64_t kMostBucketsPerRung = 1024;

// Room for this many run and heap entries per s before either grows.
constexpr std::int64_t kEntriesPerS = 4;

bool comes_first(const LadderEntry& a, const LadderEntry& b) {
  return event_comes_first(a.key, a.x, a.order, b.key, b.x, b.order);
}

// --- The pending bits -----------------------------------------------------------------------

void set_pending(LadderQueue& q, std::uint64_t order) {
  const auto word = static_cast<std::int64_t>(order / 64);
  reserve_array(q.pending, q.pending_words, q.pending_words, word + 1);
  q.pending[word] |= std::uint64_t{1} << (order % 64);
}

void clear_pending(LadderQueue& q, std::uint64_t order) {
  q.pending[order / 64] &= ~(std::uint64_t{1} << (order % 64));
}

// --- Buckets ----------------------------------------------------------------------------------

std::int64_t bucket_in(const LadderRung& rung, double key) {
  return bucket_of((key - rung.low) * rung.scale, rung.bucket_count);
}

// A bucket's chunks are full but for the last, so the bucket's count tells where the next
// entry goes without reading the chunk.
void append(LadderQueue& q, LadderRung& rung, std::int64_t b, const LadderEntry& entry) {
  LadderBucket& bucket = rung.buckets[b];
  rung.lowest = std::min(rung.lowest, b);
  const std::int64_t place = bucket.count % kLadderChunkEntries;
  if (place == 0) {
    LadderChunk* chunk = pool_take(q.chunks);
    chunk->next = nullptr;
    (bucket.last == nullptr ? bucket.first : bucket.last->next) = chunk;
    bucket.last = chunk;
  }
  bucket.last->entries[place] = entry;
  bucket.low = bucket.count == 0 ? entry.key : std::min(bucket.low, entry.key);
  bucket.high = bucket.count == 0 ? entry.key : std::max(bucket.high, entry.key);
  ++bucket.count;
}

// Calls visit(entry) for every pending entry of `bucket` and gives its chunks back, each as soon
// as it has been read: spreading a bucket then appends to the chunks it has just read, still in
// the cache, and never holds the bucket twice.
template <class Visit>
void drain(LadderQueue& q, LadderBucket& bucket, Visit visit) {
  std::int64_t left = bucket.count;
  for (LadderChunk* chunk = bucket.first; left > 0;) {
    LadderChunk* next = chunk->next;  // before the chunk goes back, which overwrites it
    const std::int64_t used = std::min<std::int64_t>(left, kLadderChunkEntries);
    for (std::int64_t i = 0; i < used; ++i) {
      if (is_pending(q, chunk->entries[i].order)) visit(chunk->entries[i]);
    }
    pool_give(q.chunks, chunk);
    left -= used;
    chunk = next;
  }
  bucket = LadderBucket{};
}

// Bucket count buckets over [low, low + count / scale), all empty, as the finest rung.
void add_rung(LadderQueue& q, double low, double scale, std::int64_t count) {
  LadderRung& rung = q.rungs[q.depth++];
  reserve_array(rung.buckets, rung.capacity, 0, count);
  std::fill(rung.buckets, rung.buckets + count, LadderBucket{});
  rung.low = low;
  rung.scale = scale;
  rung.bucket_count = count;
  rung.current = -1;
  rung.lowest = 0;
}

// --- The heap beside the run: entries pushed into the key range already taken out ----------

// As function objects, so that the standard algorithms inline the comparison.
constexpr auto kComesFirst = [](const LadderEntry& a, const LadderEntry& b) {
  return comes_first(a, b);
};
constexpr auto kComesLater = [](const LadderEntry& a, const LadderEntry& b) {
  return comes_first(b, a);
};

void heap_push(LadderQueue& q, const LadderEntry& entry) {
  reserve_array(q.heap, q.heap_capacity, q.heap_count, q.heap_count + 1);
  q.heap[q.heap_count++] = entry;
  std::push_heap(q.heap, q.heap + q.heap_count, kComesLater);
}

void heap_pop(LadderQueue& q) {
  std::pop_heap(q.heap, q.heap + q.heap_count, kComesLater);
  --q.heap_count;
}

// Files an entry: in the first bucket not yet taken out that its key falls in, or in the heap
// when its key falls in the range already taken out.
void file(LadderQueue& q, const LadderEntry& entry) {
  if (!std::isnan(entry.key)) {
    for (int r = 0; r < q.depth; ++r) {
      LadderRung& rung = q.rungs[r];
      const std::int64_t b = bucket_in(rung, entry.key);
      if (b < rung.current) break;
      if (b > rung.current) {
        append(q, rung, b, entry);
        return;
      }
    }
  }
  heap_push(q, entry);
}

// --- Putting the lowest bucket in order ------------------------------------------------------

// Sorts the bucket's pending entries into the run, which must be used up.
void sort_into_run(LadderQueue& q, LadderBucket& bucket) {
  reserve_array(q.run, q.run_capacity, 0, bucket.count);
  q.run_next = 0;
  q.run_end = 0;
  drain(q, bucket, [&q](const LadderEntry& e) { q.run[q.run_end++] = e; });
  std::sort(q.run, q.run + q.run_end, kComesFirst);
}

// The lowest bucket of the finest rung that holds entries, or the rung's bucket count.
std::int64_t lowest_filled(LadderRung& rung) {
  while (rung.lowest < rung.bucket_count && rung.buckets[rung.lowest].count == 0) ++rung.lowest;
  return rung.lowest;
}

// Takes bucket b out of the finest rung and puts it in order: sorted into the run, which must be
// used up, or spread over a new finer rung.
void take_out(LadderQueue& q, std::int64_t b) {
  LadderRung& rung = q.rungs[q.depth - 1];
  rung.current = b;
  rung.lowest = b + 1;
  LadderBucket& bucket = rung.buckets[b];
  if (bucket.count <= kSortAtMost) {
    sort_into_run(q, bucket);
    return;
  }
  // The finer rung spans the keys of all the bucket's entries, withdrawn ones included, which the
  // bucket kept track of as they came: finding the span of the pending ones would take one more
  // pass over a bucket that may hold most of the queue.
  const std::int64_t buckets = std::min(bucket.count / kEntriesPerBucket, kMostBucketsPerRung);
  const double scale = static_cast<double>(buckets) / (bucket.high - bucket.low);
  // A bucket whose keys are too close together to spread is sorted whatever its size.
  if (q.depth == kLadderRungs || !std::isfinite(scale) || !(scale > 0.0)) {
    sort_into_run(q, bucket);
    return;
  }
  LadderBucket spread = bucket;
  bucket = LadderBucket{};
  add_rung(q, spread.low, scale, buckets);
  LadderRung& finer = q.rungs[q.depth - 1];
  drain(q, spread, [&](const LadderEntry& e) { append(q, finer, bucket_in(finer, e.key), e); });
}

// The first pending entry of the run and the heap, withdrawn ones ahead of it dropped; null when
// neither holds one.
const LadderEntry* bottom_first(LadderQueue& q) {
  while (q.run_next < q.run_end && !is_pending(q, q.run[q.run_next].order)) ++q.run_next;
  while (q.heap_count > 0 && !is_pending(q, q.heap[0].order)) heap_pop(q);
  if (q.heap_count == 0) return q.run_next < q.run_end ? &q.run[q.run_next] : nullptr;
  if (q.run_next == q.run_end || comes_first(q.heap[0], q.run[q.run_next])) return &q.heap[0];
  return &q.run[q.run_next];
}

// The first pending entry, taking out buckets until the run or the heap holds it; when `site`
// is given, only as long as the site does not come before the lowest bucket left, and null if it
// does. The queue must not be empty.
const LadderEntry* first_before(LadderQueue& q, const Site* site) {
  for (;;) {
    if (const LadderEntry* first = bottom_first(q)) return first;
    LadderRung& rung = q.rungs[q.depth - 1];
    const std::int64_t b = lowest_filled(rung);
    if (b == rung.bucket_count) {
      if (q.depth == 1) return nullptr;  // nothing pending: the caller broke its promise
      --q.depth;  // the rung above goes on after the bucket this rung came from
      continue;
    }
    // A key in a bucket above the site's own bucket is larger than the site's y.
    if (site != nullptr && bucket_in(rung, site->y) < b) return nullptr;
    take_out(q, b);
  }
}

}  // namespace

void queue_init(CallContext& ctx, LadderQueue& q) {
  q = LadderQueue{};
  q.chunks = make_pool<LadderChunk>(ctx.s);
  add_rung(q, ctx.ymin, static_cast<double>(kBucketsPerS * ctx.s) / ctx.yrange,
           kBucketsPerS * ctx.s);
  reserve_array(q.run, q.run_capacity, 0, kEntriesPerS * ctx.s);
  reserve_array(q.heap, q.heap_capacity, 0, kEntriesPerS * ctx.s);
  reserve_array(q.pending, q.pending_words, 0, kEntriesPerS * ctx.s);
}

void queue_init(CallContext& ctx, LadderQueue& q, const HeapQueue& from) {
  queue_init(ctx, q);
  q.pushes = from.pushes;
  for (std::int64_t i = 0; i < from.count; ++i) {
    const HeapEvent& e = from.events[i];
    e.edge->event_slot = e.order;
    set_pending(q, e.order);
    file(q, LadderEntry{from.keys[i], e.x, e.order, e.edge});
  }
  q.count = from.count;
}

void queue_push(CallContext&, LadderQueue& q, HalfEdge* h, const Vertex& v, double offset) {
  const double key = set_event(h, v, offset);
  h->event_slot = q.pushes++;
  set_pending(q, h->event_slot);
  file(q, LadderEntry{key, v.x, h->event_slot, h});
  ++q.count;
}

void queue_remove(CallContext&, LadderQueue& q, HalfEdge* h) {
  if (!h->has_event || !is_pending(q, h->event_slot)) return;
  clear_pending(q, h->event_slot);
  --q.count;
  forget_event(h);
}

void queue_replace(CallContext& ctx, LadderQueue& q, HalfEdge* h, const Vertex& v, double offset) {
  queue_remove(ctx, q, h);
  queue_push(ctx, q, h, v, offset);
}

bool site_comes_first(LadderQueue& q, const Site* p) {
  if (q.count == 0) return true;
  const LadderEntry* first = first_before(q, p);
  return first == nullptr || site_before_event(p, first->key, first->x);
}

HalfEdge* queue_first_edge(LadderQueue& q) {
  const LadderEntry* first = bottom_first(q);
  return first != nullptr ? first->edge : nullptr;
}

HalfEdge* queue_pop(LadderQueue& q) {
  const LadderEntry* first = first_before(q, nullptr);
  HalfEdge* edge = first->edge;
  clear_pending(q, first->order);
  if (first == q.heap) {
    heap_pop(q);
  } else {
    ++q.run_next;
  }
  --q.count;
  return edge;
}

}  // namespace kelvora::trisweep
