#pragma once
// The records one triangulation call works on: sites (input points and circle-event points),
// bisector lines, and the half-edges of the sweep front. All of them live in per-call pools
// (pools.h) and point at each other with plain pointers; nothing here owns anything. A record
// in its pool's free list holds the link to the next one in its first eight bytes.

#include <cstdint>

namespace kelvora::trisweep {

// An input point or a circle-event point ("vertex"). Input points carry their 0-based
// position in the caller's arrays; vertices leave `number` as the record last held it.
struct Site {
  double x;
  double y;
  std::int32_t number;
  std::int32_t references;  // lines, line ends and pending events that refer to the site
};

// The perpendicular bisector of region[0] and region[1] as a*x + b*y = c, scaled so that
// one of a and b is exactly 1.0. end[0] and end[1] are the vertices found so far on the
// line's left and right half-edge sides. top_x and top_y repeat region[1]'s coordinates, which
// every test on the line reads: they come with the line's coefficients instead of one load
// later. A region's record cannot change while the line refers to it.
struct BisectorLine {
  double a;
  double b;
  double c;
  double top_x;
  double top_y;
  Site* end[2];
  Site* region[2];
};

// Side of a half-edge on its line.
inline constexpr int kLeftSide = 0;
inline constexpr int kRightSide = 1;

// heap_slot of a half-edge that is not in the heap queue.
inline constexpr std::int64_t kNotQueued = -1;

// One side of a bisector line on the sweep front. The two sentinels at the ends of the front
// have no line. A half-edge unlinked from the front is marked deleted and stays allocated
// until no hash slot refers to it any more.
struct HalfEdge {
  HalfEdge* left;
  HalfEdge* right;
  BisectorLine* line;
  Site* vertex;          // point of its pending circle event, or null
  double key;            // queue key: top of the empty circle through `vertex`
  HalfEdge* queue_next;  // next entry of its bucket (bucketed queue)
  // Where its pending event waits: the heap's slot (kNotQueued for none), or the event's push
  // order in the ladder. Each queue reads only its own.
  union {
    std::int64_t heap_slot;
    std::uint64_t event_order;
  };
  std::int32_t hash_references;  // hash slots pointing at this half-edge
  std::uint8_t side;             // kLeftSide or kRightSide
  bool deleted;
};

}  // namespace kelvora::trisweep
