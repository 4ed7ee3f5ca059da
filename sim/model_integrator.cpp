#include "sim/model_integrator.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/range.h"
#include "runtime/run_error.h"

namespace kelvora {
namespace {

State absolute_tolerances(double relative) {
  State absolute;
  for (std::size_t i = 0; i < kStateSize; ++i) absolute[i] = relative * kModelStateScale[i];
  return absolute;
}

std::string hours_text(double x) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", x);
  return text;
}

// The last point of colon_range(t_start, step1, t_end), computed the same way; a RunError
// when the range holds a single time.
double last_output_time(double t_start, double t_end, double step1) {
  const std::size_t output_steps = step1 > 0 ? whole_steps(t_end - t_start, step1) : 0;
  if (output_steps == 0) {
    error("The sampling interval from " + hours_text(t_start) + " h to " + hours_text(t_end) +
          " h is shorter than the solver's output step of " + hours_text(step1) +
          " h, so it has a single output time and cannot be integrated.");
  }
  return t_start + static_cast<double>(output_steps) * step1;
}

}  // namespace

ModelIntegrator::ModelIntegrator() : ModelIntegrator(kModelRelativeTolerance) {}

ModelIntegrator::ModelIntegrator(double relative_tolerance)
    : stepper_({relative_tolerance, absolute_tolerances(relative_tolerance)}) {}

ModelIntegrator::Interval ModelIntegrator::integrate(const State& y0, const ModelInputs& in,
                                                     double t_start, double t_end, double step1,
                                                     const ModelParameters& parameters) {
  const double last_time = last_output_time(t_start, t_end, step1);
  const IntervalTerms terms = interval_terms(in, parameters);
  auto rhs = [&terms](const State& y) { return vatmodel(y, terms); };
  auto jacobian = [&terms](const State& y) { return vatmodel_jacobian(y, terms); };
  // Only the last output is used; the outputs between would change no step, so the
  // integration runs straight to the last one and ends on it.
  Interval end{last_time, y0};
  stepper_.integrate(rhs, jacobian, t_start, last_time, end.state);
  return end;
}

ReferenceModelIntegrator::ReferenceModelIntegrator(double relative_tolerance)
    : solver_(kStateSize, {relative_tolerance, [relative_tolerance] {
                             const State absolute = absolute_tolerances(relative_tolerance);
                             return std::vector<double>(absolute.begin(), absolute.end());
                           }()}) {}

ModelIntegrator::Interval ReferenceModelIntegrator::integrate(const State& y0,
                                                              const ModelInputs& in, double t_start,
                                                              double t_end, double step1,
                                                              const ModelParameters& parameters) {
  const double last_time = last_output_time(t_start, t_end, step1);
  const IntervalTerms terms = interval_terms(in, parameters);
  auto rhs = [&terms](double, std::span<const double> y, std::span<double> dydt) {
    State state;
    std::copy(y.begin(), y.end(), state.begin());
    const State dy = vatmodel(state, terms);
    std::copy(dy.begin(), dy.end(), dydt.begin());
  };
  auto jacobian = [&terms](double, std::span<const double> y, std::span<double> column_major) {
    State state;
    std::copy(y.begin(), y.end(), state.begin());
    const ModelJacobian J = vatmodel_jacobian(state, terms);
    std::copy(J.begin(), J.end(), column_major.begin());
  };
  const std::array<double, 2> times = {t_start, last_time};
  ModelIntegrator::Interval end{last_time, y0};
  solver_.integrate(rhs, jacobian, times, end.state);
  return end;
}

}  // namespace kelvora
