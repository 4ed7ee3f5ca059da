#pragma once
// For tests and benchmarks of the model and its integrator: the batch's start state, the
// nominal inputs, and the inputs a batch's control loops would set interval by interval.
// The integrator's accuracy test and the solver benchmark run the same batch, so the cost
// measured is the cost of a batch whose accuracy is checked.

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "sim/fermentation_model.h"

namespace kelvora::test_support {

inline constexpr double kSamplingTime = 0.2;  // h
inline constexpr double kOutputStep = 0.01;   // h

// 2^-52, the nominal water flow: next to no flow, yet positive, since the model's heat-exchange
// term divides by a power of the flow.
inline constexpr double kTwoToMinus52 = 2.220446049250313e-16;

inline constexpr State kStartState = {15, 1.16, 0.1, 0, 100, 0.5, 1e-5, 298, 0};
inline constexpr ModelInputs kNominalInputs = {
    1.16, 0.0426, 8.6, 30, 296, kTwoToMinus52, 0, 1e-4, 1e-5, 3, 3, 0.01, 1, 1};

// Inputs of interval i as a batch's loops would set them, kept simple: no feed while the
// substrate is at 0.3 g/L or more, on-off base and acid dosing around pH 5, and a water flow
// proportional to the distance from 298 K (hot water when the broth is 1 K or more below it).
// Nominal inputs alone cannot hold a 400 h batch: the accumulated heat drives the temperature
// up until the culture dies and the pH runs off.
inline ModelInputs loop_inputs(const State& y, std::size_t i) {
  ModelInputs in = kNominalInputs;
  if (i == 0 || y[0] >= 0.3) in.F = 0;
  const double ph_error = 5 + std::log10(y[6]);  // set point minus pH
  in.d1 = ph_error >= 0 || ph_error <= -0.1 ? 1 : 0;
  in.Fb = ph_error >= 0 ? 0.000144 : 0;
  in.Fa = ph_error <= -0.1 ? 0.00001 : 0;
  const double temperature_error = 298 - y[7];
  in.b = temperature_error >= 1 ? 1 : 0;
  if (i > 0) in.Fc = std::clamp(20 * std::fabs(temperature_error), 1e-3, 200.0);
  return in;
}

}  // namespace kelvora::test_support
