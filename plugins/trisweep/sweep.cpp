// Fortune's sweep. The front is the ordered list of half-edges between the regions of the sites
// swept so far, from a left-end to a right-end sentinel; a hash of 2s slots over the x range
// remembers recently located half-edges so that a new site is found by one probe and a short
// walk. Every circle event closes one region: its site and the two neighbours form a triangle.

#include "plugins/trisweep/sweep.h"

#include <initializer_list>
#include <utility>

#include "plugins/trisweep/circle_queue.h"
#include "plugins/trisweep/geometry.h"
#include "plugins/trisweep/triangle_store.h"

namespace kelvora::trisweep {
namespace {

// Hash slots per s = floor(sqrt(n + 4)): the front of n uniform sites holds about
// sqrt(n) half-edges, so each slot covers about one.
constexpr std::int64_t kHashSlotsPerS = 2;

// A slot not written for this many searches per slot counts as stale. Uniform sites write each
// slot about once every H searches, so few slots age past four times that; the slots a sweep
// leaves behind (the lower half of a circle, whose front has moved on by the time the upper
// half comes through) age far past it.
constexpr std::int64_t kStaleAfterSearchesPerSlot = 4;

// Slot 0 and slot H - 1 always hold the sentinels, so a search from either starts at an end of
// the front. Sites that keep arriving there (points near the left and right ends of a circle,
// whose regions nest ever deeper inside the front) would walk in from the end every time; the
// last answer of each end slot is kept beside the table and the search starts there instead.
struct SweepFront {
  HalfEdge* left_end = nullptr;
  HalfEdge* right_end = nullptr;
  HalfEdge** slots = nullptr;
  std::int64_t slot_count = 0;
  HalfEdge* end_slot_answers[2] = {nullptr, nullptr};  // last answers of slot 0 and slot H - 1
  std::int64_t* written_at = nullptr;                  // the search that last wrote each slot
  std::int64_t searches = 0;
  std::int64_t stale_age = 0;  // searches after which a slot's half-edge counts as stale
};

// The next site of the sorted table, or null after the last.
const Site* take_next_site(CallContext& ctx) {
  if (ctx.next_site >= ctx.site_count) return nullptr;
  return &ctx.sites[ctx.next_site++];
}

HalfEdge* make_half_edge(CallContext& ctx, BisectorLine* line, int side) {
  HalfEdge* h = pool_take(ctx.edge_pool);
  h->line = line;
  h->side = static_cast<std::uint64_t>(side);
  h->has_event = 0;
  h->event_slot = kNotQueued;
  h->hash_references = 0;
  h->deleted = 0;
  return h;
}

// Links h immediately right of lb.
void front_insert(HalfEdge* lb, HalfEdge* h) {
  h->left = lb;
  h->right = lb->right;
  lb->right->left = h;
  lb->right = h;
}

// Unlinks h and marks it deleted. Nothing but hash slots can still refer to it (its event was
// popped or withdrawn first), so with no slot pointing at it the record returns to the pool at
// once; otherwise the last slot to be probed returns it. Reclaiming early keeps the pool at the
// size of the front instead of one record for every half-edge the sweep ever made.
void front_delete(CallContext& ctx, HalfEdge* h) {
  h->left->right = h->right;
  h->right->left = h->left;
  h->deleted = 1;
  if (h->hash_references == 0) pool_give(ctx.edge_pool, h);
}

SweepFront make_front(CallContext& ctx) {
  ctx.edge_pool = make_pool<HalfEdge>(ctx.s);
  SweepFront f;
  f.left_end = make_half_edge(ctx, nullptr, kLeftSide);
  f.right_end = make_half_edge(ctx, nullptr, kLeftSide);
  f.left_end->left = nullptr;
  f.left_end->right = f.right_end;
  f.right_end->left = f.left_end;
  f.right_end->right = nullptr;
  f.slot_count = kHashSlotsPerS * ctx.s;
  f.slots = static_cast<HalfEdge**>(
      call_calloc(static_cast<std::size_t>(f.slot_count), sizeof(HalfEdge*)));
  f.slots[0] = f.left_end;
  f.slots[f.slot_count - 1] = f.right_end;
  f.written_at = static_cast<std::int64_t*>(
      call_calloc(static_cast<std::size_t>(f.slot_count), sizeof(std::int64_t)));
  f.stale_age = kStaleAfterSearchesPerSlot * f.slot_count;
  return f;
}

// The live half-edge held in `cell` (a hash slot or an end slot's answer), or null. A deleted
// one found there is dropped from the cell and returns to the pool once nothing refers to it.
HalfEdge* take_live(CallContext& ctx, HalfEdge*& cell) {
  HalfEdge* h = cell;
  if (h == nullptr || !h->deleted) return h;
  cell = nullptr;
  if (--h->hash_references == 0) pool_give(ctx.edge_pool, h);
  return nullptr;
}

// Puts h in `cell`; its former half-edge, live or none, drops a reference.
void hold(HalfEdge*& cell, HalfEdge* h) {
  if (cell != nullptr) --cell->hash_references;
  cell = h;
  ++h->hash_references;
}

// The live half-edge in slot b, or null.
HalfEdge* front_lookup(CallContext& ctx, SweepFront& f, std::int64_t b) {
  if (b < 0 || b >= f.slot_count) return nullptr;
  return take_live(ctx, f.slots[b]);
}

// Where the answer of a search from slot b is kept: the slot itself, or beside the table for
// the two end slots that hold the sentinels.
HalfEdge*& answer_cell(SweepFront& f, std::int64_t b) {
  if (b == 0) return f.end_slot_answers[0];
  if (b == f.slot_count - 1) return f.end_slot_answers[1];
  return f.slots[b];
}

// Also puts h in the neighbours of slot b that have gone stale, in place of a half-edge that
// may have drifted far along the front from the slot's x range. Sites that cross the slots one
// by one at long intervals (the upper half of a circle) then start each new slot's first search
// next to the previous answer. A slot's stale half-edge is live or deleted; a deleted one left
// without references returns to the pool.
void refresh_stale_neighbours(CallContext& ctx, SweepFront& f, std::int64_t b, HalfEdge* h) {
  for (const std::int64_t neighbour : {b - 1, b + 1}) {
    if (neighbour <= 0 || neighbour >= f.slot_count - 1) continue;
    if (f.searches - f.written_at[neighbour] <= f.stale_age) continue;
    take_live(ctx, f.slots[neighbour]);
    hold(f.slots[neighbour], h);
    f.written_at[neighbour] = f.searches;
  }
}

// The front half-edge immediately left of p.
HalfEdge* locate_left_edge(CallContext& ctx, SweepFront& f, const Site* p) {
  // When all sites share one x the scaled position is not a number and lands in slot 0.
  const std::int64_t b =
      bucket_of((p->x - ctx.xmin) / ctx.xrange * static_cast<double>(f.slot_count), f.slot_count);
  HalfEdge*& cell = answer_cell(f, b);
  HalfEdge* h = take_live(ctx, cell);
  if (h == nullptr && &cell != &f.slots[b]) h = f.slots[b];  // an end slot's sentinel
  // Ends at the latest in slot 0 or slot H - 1, which always hold the sentinels.
  for (std::int64_t i = 1; h == nullptr; ++i) {
    h = front_lookup(ctx, f, b - i);
    if (h == nullptr) h = front_lookup(ctx, f, b + i);
  }
  if (h == f.left_end || (h != f.right_end && lies_right(h, p))) {
    do {
      h = h->right;
    } while (h != f.right_end && lies_right(h, p));
    h = h->left;
  } else {
    do {
      h = h->left;
    } while (h != f.left_end && !lies_right(h, p));
  }
  // The start only sets the length of the walk, not where it stops: p lies right of a first
  // stretch of the front and not right of the rest, and the walk stops where the two meet.
  ++f.searches;
  hold(cell, h);
  f.written_at[b] = f.searches;
  refresh_stale_neighbours(ctx, f, b, h);
  return h;
}

// A new site splits the region above which it appears: two half-edges of its bisector with
// the region's site go into the front, and each may close a circle with its outer neighbour.
template <class Queue>
void site_event(CallContext& ctx, SweepFront& f, Queue& q, const Site* p) {
  HalfEdge* lb = locate_left_edge(ctx, f, p);
  HalfEdge* rb = lb->right;
  const Site bot = right_region(ctx, lb);

  BisectorLine* e = make_bisector_line(ctx, bot, *p);
  HalfEdge* b1 = make_half_edge(ctx, e, kLeftSide);
  front_insert(lb, b1);
  if (const auto v = cross_point(ctx, lb, b1)) queue_replace(ctx, q, lb, *v, distance(*v, *p));
  HalfEdge* b2 = make_half_edge(ctx, e, kRightSide);
  front_insert(b1, b2);
  if (const auto v = cross_point(ctx, b2, rb)) queue_push(ctx, q, b2, *v, distance(*v, *p));
}

// A circle event at h reads records three links deep: h; its neighbours and its line; their
// lines and the half-edge beyond the right one, then that one's line. The lines hold the sites
// whole, so no site record is read. Each step below asks for one level, reading only what an
// earlier step asked for. The ladder's sorted run shows which events come next, and each level
// is asked for this many events ahead of its own, so that it has arrived when the next level
// reads it. Measured on a million points on a circle: 16, 10, 5 and 2 took 0.87 of the time of
// the first two levels alone (12 and 6 ahead).
constexpr std::int64_t kHalfEdgeAhead = 16;
constexpr std::int64_t kNeighboursAhead = 10;
constexpr std::int64_t kLinesAhead = 5;
constexpr std::int64_t kFarLineAhead = 2;

void prefetch_neighbours(const HalfEdge* h) {
  __builtin_prefetch(h->left);
  __builtin_prefetch(h->right);
  __builtin_prefetch(h->line);
}

// The lines of h's neighbours and the half-edge beyond the right one. A sentinel neighbour has
// no line and ends the walk.
void prefetch_lines(const HalfEdge* h) {
  const HalfEdge* left = h->left;
  const HalfEdge* right = h->right;
  if (left->line != nullptr) __builtin_prefetch(left->line);
  if (right->line == nullptr) return;
  __builtin_prefetch(right->line);
  __builtin_prefetch(right->right);
}

// The line of the half-edge beyond the right neighbour.
void prefetch_far_line(const HalfEdge* h) {
  const HalfEdge* right = h->right;
  if (right->line == nullptr) return;
  if (const BisectorLine* far = right->right->line) __builtin_prefetch(far);
}

// The region between the first queued half-edge and its right neighbour closes at the
// event's vertex: emit the triangle of the three sites around it, end both half-edges there
// and start the bisector of the two outer sites in their place.
template <class Queue>
void circle_event(CallContext& ctx, Queue& q) {
  HalfEdge* lb = queue_pop(q);
  // The event now first in the queue is nearly always the next one: its half-edge is asked
  // for now, and its neighbours and their lines once it has come. When the front and the
  // queue outgrow the cache (a circle keeps every event queued to the end), this overlaps the
  // next event's misses with this one's work. The ladder's run shows the events further ahead,
  // whose records are asked for level by level.
  HalfEdge* coming = queue_empty(q) ? nullptr : queue_first_edge(q);
  if (coming != nullptr) __builtin_prefetch(coming);
  if (const HalfEdge* h = queue_upcoming(q, kHalfEdgeAhead)) __builtin_prefetch(h);
  if (const HalfEdge* h = queue_upcoming(q, kNeighboursAhead)) prefetch_neighbours(h);
  if (const HalfEdge* h = queue_upcoming(q, kLinesAhead)) prefetch_lines(h);
  if (const HalfEdge* h = queue_upcoming(q, kFarLineAhead)) prefetch_far_line(h);
  HalfEdge* llb = lb->left;
  HalfEdge* rb = lb->right;
  HalfEdge* rrb = rb->right;
  Site bot = left_region(ctx, lb);
  Site top = right_region(ctx, rb);
  const Site mid = right_region(ctx, lb);
  emit_triangle(ctx, bot, top, mid);
  if (coming != nullptr) prefetch_neighbours(coming);

  attach_end(ctx, lb->line, static_cast<int>(lb->side));
  attach_end(ctx, rb->line, static_cast<int>(rb->side));
  front_delete(ctx, lb);
  queue_remove(ctx, q, rb);
  front_delete(ctx, rb);
  // rb has just left the front, and its record may be back in the pool.
  if (coming != nullptr && coming != rb) prefetch_lines(coming);

  int side = kLeftSide;
  if (bot.y > top.y) {
    std::swap(bot, top);
    side = kRightSide;
  }
  BisectorLine* e = make_bisector_line(ctx, bot, top);
  HalfEdge* nb = make_half_edge(ctx, e, side);
  front_insert(llb, nb);
  attach_end(ctx, e, 1 - side);

  if (const auto p = cross_point(ctx, llb, nb)) queue_replace(ctx, q, llb, *p, distance(*p, bot));
  if (const auto p = cross_point(ctx, nb, rrb)) queue_push(ctx, q, nb, *p, distance(*p, bot));
}

}  // namespace

template <class Queue>
void run_sweep(CallContext& ctx) {
  Queue q;
  queue_init(ctx, q);
  take_next_site(ctx);  // the bottom site: the region the front starts with
  SweepFront f = make_front(ctx);
  const Site* next = take_next_site(ctx);
  for (;;) {
    // Sites below the next circle event go first; on a tie in both coordinates the circle
    // event does.
    if (next != nullptr && site_comes_first(q, next)) {
      site_event(ctx, f, q, next);
      next = take_next_site(ctx);
    } else if (!queue_empty(q)) {
      circle_event(ctx, q);
    } else {
      break;  // half-edges still on the front stay there
    }
  }
}

template void run_sweep<BucketQueue>(CallContext& ctx);
template void run_sweep<HeapQueue>(CallContext& ctx);
template void run_sweep<LadderQueue>(CallContext& ctx);
template void run_sweep<PluginQueue>(CallContext& ctx);
template void run_sweep<EarlyGrowingQueue>(CallContext& ctx);

}  // namespace kelvora::trisweep
