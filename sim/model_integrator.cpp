#include "sim/model_integrator.h"

#include <cstdio>
#include <string>

#include "runtime/range.h"
#include "runtime/run_error.h"

namespace kelvora {

State model_absolute_tolerances(double relative) {
  State absolute;
  for (std::size_t i = 0; i < kStateSize; ++i) absolute[i] = relative * kModelToleranceScale[i];
  return absolute;
}

namespace {

std::string hours_text(double x) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", x);
  return text;
}

}  // namespace

double last_output_time(double t_start, double t_end, double step1) {
  const std::size_t output_steps = step1 > 0 ? whole_steps(t_end - t_start, step1) : 0;
  if (output_steps == 0) {
    error("The sampling interval from " + hours_text(t_start) + " h to " + hours_text(t_end) +
          " h is shorter than the solver's output step of " + hours_text(step1) +
          " h, so it has a single output time and cannot be integrated.");
  }
  return t_start + static_cast<double>(output_steps) * step1;
}

ModelIntegrator::ModelIntegrator() : ModelIntegrator(kModelRelativeTolerance) {}

ModelIntegrator::ModelIntegrator(double relative_tolerance)
    : stepper_({relative_tolerance, model_absolute_tolerances(relative_tolerance)}) {}

ModelIntegrator::Interval ModelIntegrator::integrate(const State& y0, const ModelInputs& in,
                                                     double t_start, double t_end, double step1,
                                                     const ModelParameters& parameters) {
  const double last_time = last_output_time(t_start, t_end, step1);
  const IntervalTerms terms = interval_terms(in, parameters);
  auto rhs = [&terms](const State& y) { return vatmodel(y, terms); };
  // Each step starts with both at one state: the Jacobian gives the derivative there too.
  auto jacobian = [&terms](const State& y, State& dy) { return vatmodel_jacobian(y, terms, dy); };
  // Only the last output is used; the outputs between would change no step, so the
  // integration runs straight to the last one and ends on it.
  Interval end{last_time, y0};
  stepper_.integrate(rhs, jacobian, t_start, last_time, end.state);
  return end;
}

}  // namespace kelvora
