#pragma once
// Randomly switched, smoothed test signals for the six process inputs of a batch.
//
// Each input is switched at random, sample by sample, between a high and a low level placed
// symmetrically around its nominal value, and the switched sequence is then smoothed by a
// zero-phase moving average of 20 h. The result wanders slowly, with small amplitude, around
// every nominal input, so the batch excites the process without leaving its operating point.
//
// Example:
//   NormalGenerator randn;
//   const std::vector<double> nominal = {8.6, 30, 0.0426, 296, 5, 298};  // the dialogue's
//   std::vector<std::vector<double>> z = prbs(nominal, 400, 0.2, randn);
//   // six rows of 2001 samples; row j stays within kPrbsHalfAmplitudes[j] of nominal[j]

#include <array>
#include <span>
#include <vector>

#include "runtime/random.h"

namespace kelvora {

// Half the distance between the high and low level of each input, in the inputs' own units:
// aeration rate L/h, agitator power W, substrate feed rate L/h, feed temperature K,
// pH set point, temperature set point K.
inline constexpr std::array<double, 6> kPrbsHalfAmplitudes = {0.1, 1.0, 0.005, 0.5, 0.03, 0.03};

// The switched sequence of one input before smoothing: w.size() + 1 samples that start and
// end at `nominal`; sample i + 1 (i = 1 .. w.size() - 1) is the high level nominal + `aa` or
// the low level nominal - `aa` as the sign of ratio(i) - w(i), where ratio(i) is the previous
// sample over nominal / 0.01 (close to 0.01, so high and low are about equally likely). A
// sign of 0 gives the nominal value. A zero nominal gives a sequence held at 0.
std::vector<double> switched_levels(double nominal, double aa, std::span<const double> w);

// The test signals of the six inputs with nominal values `sp`: row j is input j's switched
// sequence smoothed by the zero-phase moving average of ceil(20 / step2) samples, with
// ceil(tt / step2) + 1 samples. Draws ceil(tt / step2) numbers from `randn` for each input
// in turn, in one call per input.
// Run-time errors: `sp` without exactly six values; a `step2` that is not a positive finite
// number; a `tt` giving a negative or non-finite sample count, or more samples than a count
// or the machine's memory can hold (interval_limit.h); a signal not longer than three times
// the filter order (the smoothing filter's length error).
std::vector<std::vector<double>> prbs(std::span<const double> sp, double tt, double step2,
                                      NormalGenerator& randn);

// The shortest whole number of sampling times `tt` whose signals the smoothing filter accepts
// at sampling time `step2` (a positive finite number): ceil(tt / step2) + 1 samples must
// exceed three times the filter order. A longer `tt` is always accepted.
double prbs_shortest_span(double step2);

}  // namespace kelvora
