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

StiffSolver::Tolerances model_tolerances(double relative) {
  StiffSolver::Tolerances tolerances{relative, std::vector<double>(kStateSize)};
  for (std::size_t i = 0; i < kStateSize; ++i) {
    tolerances.absolute[i] = relative * kModelStateScale[i];
  }
  return tolerances;
}

std::string hours_text(double x) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", x);
  return text;
}

}  // namespace

ModelIntegrator::ModelIntegrator() : ModelIntegrator(kModelRelativeTolerance) {}

ModelIntegrator::ModelIntegrator(double relative_tolerance)
    : solver_(kStateSize, model_tolerances(relative_tolerance)) {}

ModelIntegrator::Interval ModelIntegrator::integrate(const State& y0, const ModelInputs& in,
                                                     double t_start, double t_end, double step1) {
  // The last point of colon_range(t_start, step1, t_end), computed the same way.
  const std::size_t output_steps = step1 > 0 ? whole_steps(t_end - t_start, step1) : 0;
  if (output_steps == 0) {
    error("The sampling interval from " + hours_text(t_start) + " h to " + hours_text(t_end) +
          " h is shorter than the solver's output step of " + hours_text(step1) +
          " h, so it has a single output time and cannot be integrated.");
  }
  const double last_time = t_start + static_cast<double>(output_steps) * step1;

  auto rhs = [&in](double, std::span<const double> y, std::span<double> dydt) {
    State state;
    std::copy(y.begin(), y.end(), state.begin());
    const State dy = vatmodel(state, in);
    std::copy(dy.begin(), dy.end(), dydt.begin());
  };
  auto jacobian = [&in](double, std::span<const double> y, std::span<double> column_major) {
    State state;
    std::copy(y.begin(), y.end(), state.begin());
    const ModelJacobian J = vatmodel_jacobian(state, in);
    std::copy(J.begin(), J.end(), column_major.begin());
  };
  // Only the last output is used. The outputs between would come from the integrator's
  // interpolant without changing its steps, so they are not formed; the integrator stops
  // exactly at the last one.
  const std::array<double, 2> times = {t_start, last_time};
  Interval end{last_time, y0};
  solver_.integrate(rhs, jacobian, times, end.state);
  return end;
}

}  // namespace kelvora
