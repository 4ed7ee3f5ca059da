#pragma once
// The batch's interval integration by a method of another family than the batch's own.

#include "runtime/stiff_solver.h"
#include "sim/model_integrator.h"

namespace kelvora {

// The same integration by a method of another family, variable-order BDF (SUNDIALS CVODE):
// the independent reference of the tests and the former path of the benchmarks.
class ReferenceModelIntegrator {
 public:
  explicit ReferenceModelIntegrator(double relative_tolerance);

  // As ModelIntegrator::integrate.
  ModelIntegrator::Interval integrate(const State& y0, const ModelInputs& in, double t_start,
                                      double t_end, double step1,
                                      const ModelParameters& parameters = kStandardModelParameters);

  long rhs_evaluations() const { return solver_.statistics().rhs_evaluations; }
  long jacobian_evaluations() const { return solver_.statistics().jacobian_evaluations; }
  long steps() const { return solver_.statistics().steps; }

 private:
  StiffSolver solver_;
};

}  // namespace kelvora
