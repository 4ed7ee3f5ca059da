// The bucketed circle-event queue: 4s sorted lists spread evenly over the sites' y range.

#include <cmath>

#include "plugins/trisweep/circle_queue.h"
#include "plugins/trisweep/geometry.h"

namespace kelvora::trisweep {
namespace {

// The bucket of a key; lowers the lowest-bucket index when the key falls below it.
std::int64_t key_bucket(const CallContext& ctx, BucketQueue& q, double key) {
  // Push and remove both use this mapping, so a stored key leads back to its own bucket. With ymin
  // 0, yrange 10 and 8 buckets, key 2.5 gives 2.0, bucket 2. When yrange is 0, a key equal to ymin
  // gives 0/0, which bucket_of files in slot 0.
  const std::int64_t b = bucket_of(
      (key - ctx.ymin) / ctx.yrange * static_cast<double>(q.bucket_count), q.bucket_count);
  if (b < q.lowest) q.lowest = b;
  return b;
}

// Whether the entry `link` names goes before `e`: its key is smaller, or equal with a smaller
// vertex x.
bool goes_before(const BucketQueue& q, std::uint64_t link, const BucketEntry& e) {
  const BucketEntry& entry = q.entries[link - 1];
  return entry.key < e.key || (entry.key == e.key && entry.x < e.x);
}

const BucketEntry& first_entry(const BucketQueue& q) {
  return q.entries[q.heads[q.lowest] - 1];
}

}  // namespace

std::int64_t bucket_of(double value, std::int64_t size) {
  // Tested first because NaN fails both range checks below and would reach the cast, which is
  // undefined for it.
  if (std::isnan(value)) return 0;
  const double whole = std::trunc(value);
  if (whole < 0.0) return 0;
  if (whole >= static_cast<double>(size)) return size - 1;
  return static_cast<std::int64_t>(whole);
}

void queue_init(CallContext& ctx, BucketQueue& q) {
  q = BucketQueue{};
  q.bucket_count = kBucketsPerS * ctx.s;
  q.heads = call_array<std::uint64_t>(q.bucket_count);
  reserve_array(q.entries, q.entry_capacity, 0, q.bucket_count);
}

void queue_push(CallContext& ctx, BucketQueue& q, HalfEdge* h, const Vertex& v, double offset) {
  const BucketEntry e{set_event(h, v, offset), v.x, h, 0};
  // Growing comes before `link` is taken: `link` may point into q.entries and would dangle if the
  // array moved.
  reserve_array(q.entries, q.entry_capacity, static_cast<std::int64_t>(q.pushes),
                static_cast<std::int64_t>(q.pushes) + 1);
  // The walk stops at an entry equal in key and x, so the newest of equal events goes in front.
  std::uint64_t* link = &q.heads[key_bucket(ctx, q, e.key)];
  while (*link != 0 && goes_before(q, *link, e)) link = &q.entries[*link - 1].next;
  q.entries[q.pushes] = e;
  q.entries[q.pushes].next = *link;
  // Slots are not reused, so an entry stays readable after its event leaves the list; queue_remove
  // relies on this to find the bucket again.
  h->event_slot = q.pushes++;
  *link = h->event_slot + 1;
  ++q.count;
}

void queue_remove(CallContext& ctx, BucketQueue& q, HalfEdge* h) {
  if (!h->has_event) return;
  const std::uint64_t own = h->event_slot + 1;
  std::uint64_t* link = &q.heads[key_bucket(ctx, q, q.entries[own - 1].key)];
  while (*link != 0 && *link != own) link = &q.entries[*link - 1].next;
  if (*link == 0) return;  // popped already: nothing pending
  *link = q.entries[own - 1].next;
  --q.count;
  forget_event(h);
}

void queue_replace(CallContext& ctx, BucketQueue& q, HalfEdge* h, const Vertex& v, double offset) {
  queue_remove(ctx, q, h);
  queue_push(ctx, q, h, v, offset);
}

HalfEdge* queue_first_edge(const BucketQueue& q) {
  // The queue is const here, so `lowest` cannot advance past an emptied bucket; the answer is then
  // null.
  return q.heads[q.lowest] != 0 ? first_entry(q).edge : nullptr;
}

bool site_comes_first(BucketQueue& q, const Site* p) {
  // The scan below has no bound of its own and ends only because some bucket holds an entry.
  if (q.count == 0) return true;
  while (q.heads[q.lowest] == 0) ++q.lowest;
  const BucketEntry& first = first_entry(q);
  return site_before_event(p, first.key, first.x);
}

HalfEdge* queue_pop(BucketQueue& q) {
  while (q.heads[q.lowest] == 0) ++q.lowest;
  const BucketEntry& first = first_entry(q);
  q.heads[q.lowest] = first.next;
  --q.count;
  return first.edge;
}

}  // namespace kelvora::trisweep
