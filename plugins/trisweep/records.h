#pragma once
// The records one triangulation call works on: sites (the input points), bisector lines, and
// the half-edges of the sweep front. Lines and half-edges live in per-call pools (pools.h), the
// sites in the sorted site table. Half-edges point at each other and at their lines with plain
// pointers, and a line keeps copies of its two sites; nothing here owns anything. A record in
// its pool's free list holds the link to the next one in its first eight bytes.

#include <cstdint>

namespace kelvora::trisweep {

// An input point and its 0-based position in the caller's arrays.
struct Site {
  double x;
  double y;
  std::int32_t number;
};

// Where two bisectors cross: the point of a circle event. Nothing after the queue reads it but
// its x (the queue's order among equal keys), so it is a value, kept by no record.
struct Vertex {
  double x;
  double y;
};

// One of the two sites a bisector separates, as the line keeps it: the site's number, and beside
// it, for the line's half-edge side of the same index, whether a vertex has ended the line there.
struct LineRegion {
  std::uint32_t number : 31;  // the site's Site::number, which n < 2^31 keeps within 31 bits
  std::uint32_t end_found : 1;
};

// The perpendicular bisector of two input sites, region 0 and region 1, as a*x + b*y = c,
// scaled so that one of a and b is exactly 1.0. The line keeps both sites whole: x[k], y[k] and
// region[k].number. Every test on the line and every triangle a circle event emits reads them,
// and they come with the line's coefficients instead of from two site records anywhere in the
// table. A site's number identifies it. With both ends found the line is complete and its record
// goes back to the pool.
struct BisectorLine {
  double a;
  double b;
  double c;
  double x[2];
  double y[2];
  LineRegion region[2];
};

// Side of a half-edge on its line.
inline constexpr int kLeftSide = 0;
inline constexpr int kRightSide = 1;

// event_slot of a half-edge that is not in the heap queue.
inline constexpr std::uint64_t kNotQueued = (std::uint64_t{1} << 40) - 1;

// One side of a bisector line on the sweep front. The two sentinels at the ends of the front
// have no line. A half-edge unlinked from the front is marked deleted and stays allocated
// until no hash slot refers to it any more. Its circle event's key and vertex are kept by the
// queue, which is told where to find them by event_slot: the heap's slot (kNotQueued for none),
// or the event's push order in the ladder and the bucketed queue. A call pushes at most about
// 6n events and a half-edge has at most 2s + 2 hash references, so the fields share one word
// and a half-edge takes 32 bytes, two to a cache line.
struct HalfEdge {
  HalfEdge* left;
  HalfEdge* right;
  BisectorLine* line;
  std::uint64_t event_slot : 40;
  std::uint64_t hash_references : 21;  // hash slots pointing at this half-edge
  std::uint64_t side : 1;              // kLeftSide or kRightSide
  std::uint64_t deleted : 1;
  std::uint64_t has_event : 1;  // queued, and not withdrawn
};

// The line fills one cache line of its pool's line-aligned blocks (pools.h), and a half-edge
// half of one: a circle event reads four half-edges and four lines, anywhere in memory.
static_assert(sizeof(HalfEdge) == 32 && sizeof(BisectorLine) == 64);

}  // namespace kelvora::trisweep
