#include "plugins/trisweep/geometry.h"

#include <cmath>

#include "plugins/mex/mex_interface.h"

namespace kelvora::trisweep {
namespace {

// Determinants of two bisectors smaller than this in magnitude count as parallel: their
// crossing would lie far outside any sensible input and its coordinates would be noise.
constexpr double kParallelLimit = 1e-10;

// Whether e1's upper site is lower in the sweep order than e2's: smaller y, or equal y and
// smaller x.
bool top_is_lower(const BisectorLine* e1, const BisectorLine* e2) {
  return e1->y[1] < e2->y[1] || (e1->y[1] == e2->y[1] && e1->x[1] < e2->x[1]);
}

void warn_collinear_once(CallContext& ctx) {
  if (ctx.collinear_warned) return;
  ctx.collinear_warned = true;
  mexWarnMsgTxt(kCollinearWarning);
}

// The above-line test for a line with a = 1.0 (a mostly vertical bisector), where p lies on
// the side of the upper site that does not settle the answer at once.
bool above_steep_line(const BisectorLine* e, const Site* p, bool right) {
  const double dyp = p->y - e->y[1];
  const double dxp = p->x - e->x[1];
  bool above;
  bool settled;
  if ((!right && e->b < 0.0) || (right && e->b >= 0.0)) {
    above = dyp >= e->b * dxp;
    settled = above;
  } else {
    above = p->x + p->y * e->b > e->c;
    if (e->b < 0.0) above = !above;
    settled = !above;
  }
  if (!settled) {
    // Compares the distances of p to the upper site and to the line without a square root.
    const double dxs = e->x[1] - e->x[0];
    above = e->b * (dxp * dxp - dyp * dyp) < dyp * (dxs + 2.0 * dxp + e->b * e->b * dxs);
    if (e->b < 0.0) above = !above;
  }
  return above;
}

// The above-line test for a line with b = 1.0 (a mostly horizontal bisector): p is above when
// it is further from the line's point below it than that point is from the upper site.
bool above_flat_line(const BisectorLine* e, const Site* p) {
  const double yl = e->c - e->a * p->x;
  const double t1 = p->y - yl;
  const double t2 = p->x - e->x[1];
  const double t3 = yl - e->y[1];
  return t1 * t1 > t2 * t2 + t3 * t3;
}

}  // namespace

BisectorLine* make_bisector_line(CallContext& ctx, const Site& s1, const Site& s2) {
  BisectorLine* e = pool_take(ctx.line_pool);
  e->x[0] = s1.x;
  e->y[0] = s1.y;
  e->x[1] = s2.x;
  e->y[1] = s2.y;
  e->region[0] = LineRegion{static_cast<std::uint32_t>(s1.number), 0};
  e->region[1] = LineRegion{static_cast<std::uint32_t>(s2.number), 0};

  const double dx = s2.x - s1.x;
  const double dy = s2.y - s1.y;
  const double c = s1.x * dx + s1.y * dy + (dx * dx + dy * dy) * 0.5;
  if (std::fabs(dx) > std::fabs(dy)) {
    e->a = 1.0;
    e->b = dy / dx;
    e->c = c / dx;
  } else {
    e->b = 1.0;
    e->a = dx / dy;
    e->c = c / dy;
  }
  return e;
}

std::optional<Vertex> cross_point(CallContext& ctx, const HalfEdge* h1, const HalfEdge* h2) {
  const BisectorLine* e1 = h1->line;
  const BisectorLine* e2 = h2->line;
  if (e1 == nullptr || e2 == nullptr) return std::nullopt;
  if (e1->region[1].number == e2->region[1].number) return std::nullopt;

  const double d = e1->a * e2->b - e1->b * e2->a;
  if (-kParallelLimit < d && d < kParallelLimit) {
    warn_collinear_once(ctx);
    return std::nullopt;
  }
  const double x = (e1->c * e2->b - e2->c * e1->b) / d;
  const double y = (e2->c * e1->a - e1->c * e2->a) / d;

  // The crossing is a real vertex only on the half of the lower line that the half-edge
  // stands for.
  const bool first_is_lower = top_is_lower(e1, e2);
  const HalfEdge* reference = first_is_lower ? h1 : h2;
  const BisectorLine* line = first_is_lower ? e1 : e2;
  const bool right_of_site = x >= line->x[1];
  if (right_of_site == (reference->side == kLeftSide)) return std::nullopt;
  return Vertex{x, y};
}

bool lies_right(const HalfEdge* h, const Site* p) {
  const BisectorLine* e = h->line;
  const bool right = p->x > e->x[1];
  if (right && h->side == kLeftSide) return true;
  if (!right && h->side == kRightSide) return false;

  const bool above = e->a == 1.0 ? above_steep_line(e, p, right) : above_flat_line(e, p);
  return h->side == kLeftSide ? above : !above;
}

double distance(const Vertex& v, const Site& p) {
  const double dx = v.x - p.x;
  const double dy = v.y - p.y;
  return std::sqrt(dx * dx + dy * dy);
}

void attach_end(CallContext& ctx, BisectorLine* line, int side) {
  line->region[side].end_found = 1;
  if (line->region[1 - side].end_found != 0) pool_give(ctx.line_pool, line);
}

}  // namespace kelvora::trisweep
