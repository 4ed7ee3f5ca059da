#include "plugins/trisweep/coordinate_scale.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "plugins/mex/mex_interface.h"

namespace kelvora::trisweep {
namespace {

struct Magnitudes {
  double largest = 0.0;
  double smallest_nonzero = std::numeric_limits<double>::infinity();
};

void include(Magnitudes& m, double v) {
  const double a = std::fabs(v);
  m.largest = std::max(m.largest, a);
  if (a != 0.0) m.smallest_nonzero = std::min(m.smallest_nonzero, a);
}

Magnitudes magnitudes_of(const Site* sites, std::int64_t n) {
  Magnitudes m;
  for (std::int64_t i = 0; i < n; ++i) {
    include(m, sites[i].x);
    include(m, sites[i].y);
  }
  return m;
}

}  // namespace

void scale_into_safe_range(Site* sites, std::int64_t n) {
  const Magnitudes m = magnitudes_of(sites, n);
  if (m.largest == 0.0) return;
  const int k = kLargestExponent - std::ilogb(m.largest);
  if (std::ilogb(m.smallest_nonzero) + k < kSmallestExponent) mexErrMsgTxt(kMagnitudeSpan);
  if (k == 0) return;
  // 2^k itself is not a double when the largest magnitude is subnormal (k up to 1522), so the
  // scale is applied as two halves. Each product is exact: no value leaves the normal range on
  // the way, since the check above keeps the smallest one at or above 2^-459.
  const double first = std::ldexp(1.0, k / 2);
  const double second = std::ldexp(1.0, k - k / 2);
  for (std::int64_t i = 0; i < n; ++i) {
    sites[i].x = sites[i].x * first * second;
    sites[i].y = sites[i].y * first * second;
  }
}

}  // namespace kelvora::trisweep
