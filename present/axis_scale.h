#pragma once
// Automatic axis ranges and tick marks.
//
// An axis runs between whole multiples of a "nice" step (1, 2 or 5 times a power of ten)
// chosen so that three to eight steps cover the data; a line that does not vary still
// gets a range around its value.

#include <string>
#include <vector>

namespace kelvora {

struct AxisScale {
  double lo = 0;
  double hi = 1;
  double step = 0.2;
  std::vector<double> ticks;  // from lo to hi inclusive, every `step`
};

// The smallest range of whole steps that holds [data_min, data_max]. A flat range (equal
// ends) is first widened around its value by max(1, 5 % of its size); non-finite ends give
// the range 0 to 1.
AxisScale nice_scale(double data_min, double data_max);

// The text of a tick value on an axis with ticks every `step`: as many decimals as the step
// needs ("0.25", "300", "-1.5"), exponent form for very large or small magnitudes ("1e-06").
std::string tick_label(double value, double step);

}  // namespace kelvora
