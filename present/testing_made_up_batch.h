#pragma once
// For the figure window demo and its tests: the result matrix of a made-up batch, so that a
// test can draw exactly the figures the demo shows.

#include <cmath>
#include <cstddef>
#include <vector>

#include "runtime/value.h"

namespace kelvora::test_support {

inline constexpr std::size_t kMadeUpSamples = 2000;  // a 400 h batch sampled every 0.2 h
inline constexpr double kMadeUpSamplingTime = 0.2;
inline constexpr std::size_t kResultColumns = 18;

// Smooth curves for every column of a result matrix: per column a rise, a wave and a level;
// time in column 1; acid and base flows (columns 15, 16) of about 1e-4 L/h.
inline Value made_up_results() {
  std::vector<double> data(kMadeUpSamples * kResultColumns);
  for (std::size_t j = 1; j <= kResultColumns; ++j) {
    const double column = static_cast<double>(j);
    for (std::size_t i = 1; i <= kMadeUpSamples; ++i) {
      const double t = kMadeUpSamplingTime * static_cast<double>(i);
      const double rise = 1 - std::exp(-t / (20 * column));
      const double wave = std::sin(t / (5 + column));
      double v = column * (1 + rise) + 0.1 * wave;
      if (j == 1) v = t;
      if (j == 15 || j == 16) v = 1e-4 * (1 + wave);
      data[(j - 1) * kMadeUpSamples + (i - 1)] = v;
    }
  }
  return Value::matrix(kMadeUpSamples, kResultColumns, std::move(data));
}

}  // namespace kelvora::test_support
