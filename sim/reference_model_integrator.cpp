#include "sim/reference_model_integrator.h"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

namespace kelvora {

ReferenceModelIntegrator::ReferenceModelIntegrator(double relative_tolerance)
    : solver_(kStateSize, {relative_tolerance, [relative_tolerance] {
                             const State absolute = model_absolute_tolerances(relative_tolerance);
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
