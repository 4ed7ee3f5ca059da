#include "sim/prbs.h"

#include <cmath>
#include <cstddef>
#include <string>

#include "runtime/number_text.h"
#include "runtime/range.h"
#include "runtime/run_error.h"
#include "sim/filtfilt.h"
#include "sim/interval_limit.h"

namespace kelvora {
namespace {

// Length of the moving-average window, h: long against the process's time constants, so the
// smoothed signal changes slowly.
constexpr double kSmoothingSpan = 20.0;
// Divisor that turns a nominal value into its switching reference r = nominal / 0.01.
constexpr double kRatioScale = 0.01;
// Weight of the level formula 0.5 * (u1 + u2) + 0.5 * (u1 - u2) * s.
constexpr double kLevelFactor = 0.5;

// -1, 0 or +1; not-a-number stays not-a-number.
double sign(double x) {
  return std::isnan(x) ? x : static_cast<double>((x > 0) - (x < 0));
}

// ceil(numerator / step2) as a count; a quotient below 0, not finite, or too large for a
// size_t is refused before it is converted.
std::size_t ceil_count(double numerator, double step2, const char* what) {
  const double count = std::ceil(numerator / step2);
  if (!(count >= 0) || !std::isfinite(count)) {
    error(std::string("The excitation signal needs a non-negative, finite ") + what + ".");
  }
  if (!(count < kCountLimit)) {
    error(std::string("The excitation signal's ") + what + ", " + num2str(count) +
          ", is too large to count.");
  }
  return static_cast<std::size_t>(count);
}

// Samples of the moving-average window at sampling time step2.
std::size_t smoothing_window(double step2) {
  return ceil_count(kSmoothingSpan, step2, "window length");
}

}  // namespace

std::vector<double> switched_levels(double nominal, double aa, std::span<const double> w) {
  const double u1 = nominal + aa;
  const double u2 = nominal - aa;
  const double r = nominal / kRatioScale;
  const std::size_t t = w.size();
  std::vector<double> uu(t + 1);
  uu[0] = nominal;
  for (std::size_t i = 0; i + 1 < t; ++i) {
    // A zero nominal has no scale to switch around: its reference r is 0 and the ratio
    // 0 / 0 is undefined, which would make the whole channel not-a-number. The neutral sign
    // 0 keeps it at its nominal 0 instead: an input that is off (no feed, no aeration) stays
    // off rather than being driven to negative flows.
    const double s = r == 0 ? 0.0 : sign(uu[i] / r - w[i]);
    uu[i + 1] = kLevelFactor * (u1 + u2) + kLevelFactor * (u1 - u2) * s;
  }
  // The last switch is overwritten: every sequence ends, as it starts, at the nominal value.
  uu[t] = nominal;
  return uu;
}

std::vector<std::vector<double>> prbs(std::span<const double> sp, double tt, double step2,
                                      NormalGenerator& randn) {
  if (sp.size() != kPrbsHalfAmplitudes.size()) {
    error("The excitation signals need six nominal input values, but " + std::to_string(sp.size()) +
          " were given.");
  }
  if (!(step2 > 0) || !std::isfinite(step2)) {
    error("The excitation signals need a positive, finite sampling time.");
  }
  const std::size_t fr = smoothing_window(step2);
  const std::vector<double> b(fr, 1.0 / static_cast<double>(fr));
  const std::vector<double> a = {1.0};
  const std::size_t t = ceil_count(tt, step2, "number of switching steps");
  // Every switching step is a sample of six series: a signal the memory cannot hold is refused
  // before the first draw.
  require_holdable_interval_count(tt, step2);

  std::vector<std::vector<double>> z;
  z.reserve(sp.size());
  for (std::size_t j = 0; j < sp.size(); ++j) {
    const std::vector<double> w = randn.draw(t);
    z.push_back(filtfilt(b, a, switched_levels(sp[j], kPrbsHalfAmplitudes[j], w)));
  }
  return z;
}

double prbs_shortest_span(double step2) {
  // filtfilt refuses a sequence of 3 * (window - 1) samples or fewer; prbs gives
  // ceil(tt / step2) + 1 of them.
  const double order = static_cast<double>(smoothing_window(step2) - 1);
  return 3 * order * step2;
}

}  // namespace kelvora
