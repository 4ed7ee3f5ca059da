#pragma once
// Plane geometry of the sweep: bisector lines, their crossings and the tests on them. Lines go
// back to their pool as soon as both their ends are known.

#include <optional>

#include "plugins/trisweep/call_context.h"
#include "plugins/trisweep/records.h"

namespace kelvora::trisweep {

// The text of the one warning a call may issue for nearly parallel bisectors.
inline constexpr const char* kCollinearWarning =
    "Degenerate case: collinear points. Possible incorrect triangulation.";

// Region k (0 or 1) of a line, as the site it was made from.
inline Site region_site(const BisectorLine* e, int k) {
  return Site{e->x[k], e->y[k], static_cast<std::int32_t>(e->region[k].number)};
}

// The site on the left (right) of a half-edge. Both sides of the two sentinels are the bottom
// site, the first of the sorted table.
inline Site left_region(const CallContext& ctx, const HalfEdge* h) {
  if (h->line == nullptr) return ctx.sites[0];
  return region_site(h->line, h->side == kLeftSide ? 0 : 1);
}
inline Site right_region(const CallContext& ctx, const HalfEdge* h) {
  if (h->line == nullptr) return ctx.sites[0];
  return region_site(h->line, h->side == kLeftSide ? 1 : 0);
}

// A new line from the pool: the perpendicular bisector of s1 and s2 with region[0] = s1 and
// region[1] = s2 and no ends. a is exactly 1.0 when the sites are further apart in x than in
// y, otherwise b is exactly 1.0.
BisectorLine* make_bisector_line(CallContext& ctx, const Site& s1, const Site& s2);

// The vertex where the lines of two front half-edges cross, or nothing: when either half-edge
// is a sentinel, when both lines have the same upper site, when the crossing lies on the wrong
// side of the lower line's upper site for that half-edge, or when the lines are parallel within
// 1e-10. The first parallel pair of a call issues kCollinearWarning through the host; later
// ones stay silent.
std::optional<Vertex> cross_point(CallContext& ctx, const HalfEdge* h1, const HalfEdge* h2);

// True when p lies right of the part of its line that the half-edge h stands for.
bool lies_right(const HalfEdge* h, const Site* p);

// Euclidean distance of a vertex and a site.
double distance(const Vertex& v, const Site& p);

// Records that a vertex ends `line` on `side`. When the other end is already known the line is
// complete and its record returns to the line pool.
void attach_end(CallContext& ctx, BisectorLine* line, int side);

}  // namespace kelvora::trisweep
