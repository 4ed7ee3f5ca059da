#pragma once
// The range a:s:b and whole-step counts, with one rounding rule for the whole program.
//
// A quotient that falls a rounding error short of a whole number counts as that whole
// number (400 / 0.2 is 2000 steps, 0.2 / 0.01 is 20), so the sampling instants, the columns
// of the input series, the loop count and each interval's output times all agree.

#include <cmath>
#include <cstddef>
#include <vector>

namespace kelvora {

// Relative slack for the quotient: far above double rounding, far below any real fraction.
inline constexpr double kRangeSlack = 1e-10;

// The number of whole steps of `step` in `span` (the integer part of span / step);
// 0 for a negative span. The caller ensures step > 0.
inline std::size_t whole_steps(double span, double step) {
  const double q = span / step;
  if (!(q > 0)) return 0;
  return static_cast<std::size_t>(std::floor(q + q * kRangeSlack + kRangeSlack));
}

// The points a, a + s, a + 2s, ... not passing b (each computed as a + k*s).
inline std::vector<double> colon_range(double a, double s, double b) {
  const std::size_t steps = whole_steps(b - a, s);
  std::vector<double> points(b < a ? 0 : steps + 1);
  for (std::size_t k = 0; k < points.size(); ++k) points[k] = a + static_cast<double>(k) * s;
  return points;
}

}  // namespace kelvora
