#pragma once
// Plane geometry of the sweep and the reference counting of its records.
//
// Sites are counted: a site gains a reference for each line made with it as a region, for
// each line end it becomes and for each pending circle event at it; when the count drops to
// zero the record goes back to the site pool and may come back as a new vertex, input sites
// included. Lines go back to their pool as soon as both their ends are known.

#include "plugins/trisweep/call_context.h"
#include "plugins/trisweep/records.h"

namespace kelvora::trisweep {

// The text of the one warning a call may issue for nearly parallel bisectors.
inline constexpr const char* kCollinearWarning =
    "Degenerate case: collinear points. Possible incorrect triangulation.";

inline void add_reference(Site* site) {
  ++site->references;
}

// Counts one reference down; at zero the record returns to the site pool.
inline void drop_reference(CallContext& ctx, Site* site) {
  if (--site->references == 0) pool_give(ctx.site_pool, site);
}

// The site on the left (right) of a half-edge. Both sides of the two sentinels are the bottom
// site, the first of the sorted table.
inline Site* left_region(const CallContext& ctx, const HalfEdge* h) {
  if (h->line == nullptr) return &ctx.sites[0];
  return h->line->region[h->side == kLeftSide ? 0 : 1];
}
inline Site* right_region(const CallContext& ctx, const HalfEdge* h) {
  if (h->line == nullptr) return &ctx.sites[0];
  return h->line->region[h->side == kLeftSide ? 1 : 0];
}

// A new line from the pool: the perpendicular bisector of s1 and s2 with region[0] = s1 and
// region[1] = s2 and no ends. a is exactly 1.0 when the sites are further apart in x than in
// y, otherwise b is exactly 1.0. Both sites gain a reference.
BisectorLine* make_bisector_line(CallContext& ctx, Site* s1, Site* s2);

// The vertex where the lines of two front half-edges cross, as a new site from the pool with
// no references, or null: when either half-edge is a sentinel, when both lines have the same
// upper site, when the crossing lies on the wrong side of the lower line's upper site for
// that half-edge, or when the lines are parallel within 1e-10. The first parallel pair of a
// call issues kCollinearWarning through the host; later ones stay silent.
Site* cross_point(CallContext& ctx, const HalfEdge* h1, const HalfEdge* h2);

// True when p lies right of the part of its line that the half-edge h stands for.
bool lies_right(const HalfEdge* h, const Site* p);

// Euclidean distance of two points.
double distance(const Site* p, const Site* q);

// Records v as the end of `line` on `side` (v gains a reference). When the other end is
// already known the line is complete: its two region sites lose a reference each and the
// record returns to the line pool.
void attach_end(CallContext& ctx, BisectorLine* line, int side, Site* v);

}  // namespace kelvora::trisweep
