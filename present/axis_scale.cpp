#include "present/axis_scale.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kelvora {

namespace {

// The raw step is the data range over this many steps; rounding it up the 1-2-5 ladder
// (whose rungs are at most 2.5 apart) and the ends outward gives 3 to 8 steps, enough to
// read values and few enough for labels in a small cell of a 3-by-2 grid.
constexpr double kTargetSteps = 6;

// More steps than the ladder can give; reached only when the data's magnitude swamps its
// spread (1e17 +- 16), where rounding would otherwise multiply the ticks.
constexpr double kMostSteps = 10;

// A flat line at value v is shown over v +- max(1, 5 % of |v|): a zero line gets -1..1, a
// temperature of 300 K gets 285..315, both leaving the line in the middle of the axes.
constexpr double kFlatHalfWidth = 1;
constexpr double kFlatRelativeHalfWidth = 0.05;

// Relative slack when rounding data ends to whole steps; far above double rounding.
constexpr double kWholeStepSlack = 1e-9;

// Tick values within this fraction of a step of zero are zero (k * step rounding).
constexpr double kZeroSnap = 1e-9;

// Beyond these magnitudes plain decimals get long; labels switch to exponent form.
constexpr double kLargestPlainLabel = 1e6;
constexpr double kSmallestPlainStep = 1e-4;

// The smallest step of the 1-2-5 ladder that is at least `raw`.
double nice_step_at_least(double raw) {
  const double decade = std::pow(10.0, std::floor(std::log10(raw)));
  for (double mantissa : {1.0, 2.0, 5.0, 10.0}) {
    if (mantissa * decade >= raw * (1 - 1e-12)) return mantissa * decade;
  }
  return 10 * decade;
}

}  // namespace

AxisScale nice_scale(double data_min, double data_max) {
  if (!std::isfinite(data_min) || !std::isfinite(data_max) || data_min > data_max) {
    data_min = 0;
    data_max = 1;
  }
  if (data_min == data_max) {
    const double half = std::max(kFlatHalfWidth, kFlatRelativeHalfWidth * std::fabs(data_min));
    data_min -= half;
    data_max += half;
  }
  const double step = nice_step_at_least((data_max - data_min) / kTargetSteps);
  // A data end a rounding error past a whole step stays on that step (3e-5 / 5e-6).
  const double first = std::floor(data_min / step + kWholeStepSlack);
  const double last = std::ceil(data_max / step - kWholeStepSlack);
  AxisScale scale{.lo = first * step, .hi = last * step, .step = step, .ticks = {}};
  // Counted in whole steps: at magnitudes where k + 1 == k a double counter would never end.
  const int steps = static_cast<int>(std::min(last - first, kMostSteps));
  for (int i = 0; i <= steps; ++i) {
    const double value = (first + i) * step;
    scale.ticks.push_back(std::fabs(value) < kZeroSnap * step ? 0.0 : value);
  }
  return scale;
}

std::string tick_label(double value, double step) {
  char text[48];
  if (value == 0) return "0";
  if (std::fabs(value) >= kLargestPlainLabel || step < kSmallestPlainStep) {
    std::snprintf(text, sizeof text, "%.4g", value);
    return text;
  }
  const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace kelvora
