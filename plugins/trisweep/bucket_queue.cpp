// The bucketed circle-event queue: 4s sorted lists spread evenly over the sites' y range.

#include <cmath>

#include "plugins/trisweep/circle_queue.h"
#include "plugins/trisweep/geometry.h"

namespace kelvora::trisweep {
namespace {

// Buckets per pool block size s: enough that a uniform input keeps its lists short at the
// small sizes the bucketed queue serves.
constexpr std::int64_t kBucketsPerS = 4;

// The bucket of a key; lowers the lowest-bucket index when the key falls below it.
std::int64_t key_bucket(const CallContext& ctx, BucketQueue& q, double key) {
  const std::int64_t b = bucket_of(
      (key - ctx.ymin) / ctx.yrange * static_cast<double>(q.bucket_count), q.bucket_count);
  if (b < q.lowest) q.lowest = b;
  return b;
}

// Whether h goes after `entry`: entry's key is smaller, or equal with a smaller vertex x.
bool goes_after(const HalfEdge* entry, const HalfEdge* h) {
  return entry->key < h->key || (entry->key == h->key && entry->vertex_x < h->vertex_x);
}

}  // namespace

std::int64_t bucket_of(double value, std::int64_t size) {
  if (std::isnan(value)) return 0;
  const double whole = std::trunc(value);
  if (whole < 0.0) return 0;
  if (whole >= static_cast<double>(size)) return size - 1;
  return static_cast<std::int64_t>(whole);
}

void queue_init(CallContext& ctx, BucketQueue& q) {
  q.bucket_count = kBucketsPerS * ctx.s;
  q.heads = static_cast<HalfEdge**>(
      call_calloc(static_cast<std::size_t>(q.bucket_count), sizeof(HalfEdge*)));
  q.count = 0;
  q.lowest = 0;
}

void queue_push(CallContext& ctx, BucketQueue& q, HalfEdge* h, const Vertex& v, double offset) {
  HalfEdge** link = &q.heads[key_bucket(ctx, q, set_event(h, v, offset))];
  while (*link != nullptr && goes_after(*link, h)) link = &(*link)->queue_next;
  h->queue_next = *link;
  *link = h;
  ++q.count;
}

void queue_remove(CallContext& ctx, BucketQueue& q, HalfEdge* h) {
  if (!h->has_event) return;
  HalfEdge** link = &q.heads[key_bucket(ctx, q, h->key)];
  while (*link != nullptr && *link != h) link = &(*link)->queue_next;
  if (*link == nullptr) return;  // popped already: nothing pending
  *link = h->queue_next;
  --q.count;
  forget_event(h);
}

void queue_replace(CallContext& ctx, BucketQueue& q, HalfEdge* h, const Vertex& v, double offset) {
  queue_remove(ctx, q, h);
  queue_push(ctx, q, h, v, offset);
}

HalfEdge* queue_first_edge(const BucketQueue& q) {
  return q.heads[q.lowest];
}

bool site_comes_first(BucketQueue& q, const Site* p) {
  if (q.count == 0) return true;
  while (q.heads[q.lowest] == nullptr) ++q.lowest;
  const HalfEdge* first = q.heads[q.lowest];
  return site_before_event(p, first->key, first->vertex_x);
}

HalfEdge* queue_pop(BucketQueue& q) {
  while (q.heads[q.lowest] == nullptr) ++q.lowest;
  HalfEdge* first = q.heads[q.lowest];
  q.heads[q.lowest] = first->queue_next;
  --q.count;
  return first;
}

}  // namespace kelvora::trisweep
