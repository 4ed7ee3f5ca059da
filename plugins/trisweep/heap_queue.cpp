// The heap circle-event queue: an eight-way min-heap of (key, x, newest first). Each queued
// half-edge knows its slot, so a pending event is withdrawn in O(log q).

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "plugins/trisweep/circle_queue.h"
#include "plugins/trisweep/geometry.h"

namespace kelvora::trisweep {
namespace {

// Room for this many entries per s at the start: pending events of a uniform input number
// about 2 s, so the heap rarely grows.
constexpr std::int64_t kEntriesPerS = 4;

// Children per heap slot. The eight keys of a group of siblings fill one cache line, and the
// heap is a third as deep as a binary one: a circle keeps nearly all its n circle events
// queued until the end, and each pop from a heap that size misses the cache once a level. Any
// heap of the same entries hands them out in the same order, since no two entries are equal
// (their push orders differ).
constexpr int kArity = 8;
// single_least compares the keys two pairs at a time and keeps one bit per key.
static_assert(kArity % 4 == 0 && kArity <= 32);

bool comes_first(double key_a, const HeapEvent& a, double key_b, const HeapEvent& b) {
  return event_comes_first(key_a, a.x, a.order, key_b, b.x, b.order);
}

bool slot_comes_first(const HeapQueue& q, std::int64_t a, std::int64_t b) {
  return comes_first(q.keys[a], q.events[a], q.keys[b], q.events[b]);
}

std::int64_t parent_of(std::int64_t slot) {
  return (slot - 1) / kArity;
}
std::int64_t first_child_of(std::int64_t slot) {
  return kArity * slot + 1;
}

// The slot that comes first among [begin, end), by the full order.
std::int64_t earliest_in(const HeapQueue& q, std::int64_t begin, std::int64_t end) {
  std::int64_t best = begin;
  for (std::int64_t c = begin + 1; c < end; ++c) {
    if (slot_comes_first(q, c, best)) best = c;
  }
  return best;
}

// Of kArity keys that are all numbers and one of which is smaller than all the others: its
// place among them; otherwise -1.
int single_least(const double* k) {
  unsigned at_least = 0;
#if defined(__SSE2__)
  constexpr int kPairs = kArity / 2;
  __m128d pairs[kPairs];
  for (int i = 0; i < kPairs; ++i) pairs[i] = _mm_loadu_pd(k + 2 * i);
  __m128d not_numbers = _mm_cmpunord_pd(pairs[0], pairs[1]);
  __m128d least = _mm_min_pd(pairs[0], pairs[1]);
  for (int i = 2; i < kPairs; i += 2) {
    not_numbers = _mm_or_pd(not_numbers, _mm_cmpunord_pd(pairs[i], pairs[i + 1]));
    least = _mm_min_pd(least, _mm_min_pd(pairs[i], pairs[i + 1]));
  }
  if (_mm_movemask_pd(not_numbers) != 0) return -1;
  least = _mm_min_pd(least, _mm_shuffle_pd(least, least, 1));
  for (int i = 0; i < kPairs; ++i) {
    at_least |= static_cast<unsigned>(_mm_movemask_pd(_mm_cmpeq_pd(pairs[i], least))) << 2 * i;
  }
#else
  double least = k[0];
  for (int c = 0; c < kArity; ++c) {
    if (std::isnan(k[c])) return -1;
    least = k[c] < least ? k[c] : least;
  }
  for (int c = 0; c < kArity; ++c) at_least |= static_cast<unsigned>(k[c] == least) << c;
#endif
  // One bit set, tested without a population count: the baseline x86-64 build has no such
  // instruction and would call a library routine for it.
  const bool single = at_least != 0 && (at_least & (at_least - 1)) == 0;
  return single ? std::countr_zero(at_least) : -1;
}

// The child that comes first among `child` and its later siblings within the heap. When all
// eight siblings are there, their keys are numbers and one key is smaller than the rest, that
// key settles it, found by comparing all eight at once without a branch the processor would
// guess wrong. Ties, keys that are not numbers and the last, partial group take the full
// order.
std::int64_t earliest_sibling(const HeapQueue& q, std::int64_t child) {
  if (child + kArity > q.count) return earliest_in(q, child, q.count);
  const int least = single_least(q.keys + child);
  return least >= 0 ? child + least : earliest_in(q, child, child + kArity);
}

// The heap slot of a half-edge whose event is in the heap.
std::int64_t slot_of(const HalfEdge* h) {
  return static_cast<std::int64_t>(h->event_slot);
}

// Copies the entry in `from` to `to`, its half-edge not yet told.
void copy_entry(HeapQueue& q, std::int64_t from, std::int64_t to) {
  q.keys[to] = q.keys[from];
  q.events[to] = q.events[from];
}

void place(HeapQueue& q, std::int64_t slot, double key, const HeapEvent& event) {
  q.keys[slot] = key;
  q.events[slot] = event;
  event.edge->event_slot = static_cast<std::uint64_t>(slot);
}

void move_to(HeapQueue& q, std::int64_t from, std::int64_t to) {
  place(q, to, q.keys[from], q.events[from]);
}

void sift_up(HeapQueue& q, std::int64_t slot) {
  const double key = q.keys[slot];
  const HeapEvent event = q.events[slot];
  while (slot > 0) {
    const std::int64_t parent = parent_of(slot);
    if (!comes_first(key, event, q.keys[parent], q.events[parent])) break;
    move_to(q, parent, slot);
    slot = parent;
  }
  place(q, slot, key, event);
}

void sift_down(HeapQueue& q, std::int64_t slot) {
  const double key = q.keys[slot];
  const HeapEvent event = q.events[slot];
  for (;;) {
    std::int64_t child = first_child_of(slot);
    if (child >= q.count) break;
    child = earliest_sibling(q, child);
    if (!comes_first(q.keys[child], q.events[child], key, event)) break;
    move_to(q, child, slot);
    slot = child;
  }
  place(q, slot, key, event);
}

// Moves the entry in `slot`, which may have changed, to where it belongs.
void restore_order(HeapQueue& q, std::int64_t slot) {
  if (slot > 0 && slot_comes_first(q, slot, parent_of(slot))) {
    sift_up(q, slot);
  } else {
    sift_down(q, slot);
  }
}

// Takes the entry out of `slot`, filling the hole with the last entry.
void take_out(HeapQueue& q, std::int64_t slot) {
  q.events[slot].edge->event_slot = kNotQueued;
  --q.count;
  if (slot == q.count) return;
  copy_entry(q, q.count, slot);
  restore_order(q, slot);
}

// Takes the first entry out. The hole it leaves moves down to a leaf along the earliest
// children, and the last entry fills it from there: that entry belongs near the bottom, so it
// rarely climbs far.
void take_first(HeapQueue& q) {
  q.events[0].edge->event_slot = kNotQueued;
  --q.count;
  if (q.count == 0) return;
  std::int64_t slot = 0;
  for (;;) {
    std::int64_t child = first_child_of(slot);
    if (child >= q.count) break;
    child = earliest_sibling(q, child);
    move_to(q, child, slot);
    slot = child;
  }
  copy_entry(q, q.count, slot);
  sift_up(q, slot);
}

// Storage for `capacity` entries. The keys' block has a line to spare, so that slot 1, the
// first child of the root, and with it every group of eight siblings, starts a cache line.
void allocate(HeapQueue& q, std::int64_t capacity) {
  const auto slots = static_cast<std::size_t>(capacity);
  q.key_block = call_calloc(slots * sizeof(double) + kCacheLine, 1);
  const auto first_child =
      (reinterpret_cast<std::uintptr_t>(q.key_block) + sizeof(double) + kCacheLine - 1) &
      ~std::uintptr_t{kCacheLine - 1};
  q.keys = reinterpret_cast<double*>(first_child) - 1;
  q.events = static_cast<HeapEvent*>(call_calloc(slots, sizeof(HeapEvent)));
  q.capacity = capacity;
}

void grow(HeapQueue& q) {
  HeapQueue larger;
  allocate(larger, 2 * q.capacity);
  const auto used = static_cast<std::size_t>(q.count);
  std::memcpy(larger.keys, q.keys, used * sizeof(double));
  std::memcpy(larger.events, q.events, used * sizeof(HeapEvent));
  mxFree(q.key_block);
  mxFree(q.events);
  q.keys = larger.keys;
  q.events = larger.events;
  q.key_block = larger.key_block;
  q.capacity = larger.capacity;
}

}  // namespace

void queue_init(CallContext& ctx, HeapQueue& q) {
  allocate(q, kEntriesPerS * ctx.s);
  q.count = 0;
  q.pushes = 0;
}

void queue_push(CallContext&, HeapQueue& q, HalfEdge* h, const Vertex& v, double offset) {
  const double key = set_event(h, v, offset);
  if (q.count == q.capacity) grow(q);
  q.keys[q.count] = key;
  q.events[q.count] = HeapEvent{v.x, q.pushes++, h};
  ++q.count;
  sift_up(q, q.count - 1);
}

void queue_remove(CallContext&, HeapQueue& q, HalfEdge* h) {
  if (!h->has_event || h->event_slot == kNotQueued) return;
  take_out(q, slot_of(h));
  forget_event(h);
}

void queue_replace(CallContext& ctx, HeapQueue& q, HalfEdge* h, const Vertex& v, double offset) {
  if (!h->has_event || h->event_slot == kNotQueued) {
    queue_push(ctx, q, h, v, offset);
    return;
  }
  // Withdrawing and pushing without taking the entry out: the event counts as the newest.
  const std::int64_t slot = slot_of(h);
  q.keys[slot] = set_event(h, v, offset);
  q.events[slot] = HeapEvent{v.x, q.pushes++, h};
  restore_order(q, slot);
}

bool site_comes_first(const HeapQueue& q, const Site* p) {
  if (q.count == 0) return true;
  return site_before_event(p, q.keys[0], q.events[0].x);
}

HalfEdge* queue_pop(HeapQueue& q) {
  HalfEdge* first = q.events[0].edge;
  take_first(q);
  return first;
}

}  // namespace kelvora::trisweep
