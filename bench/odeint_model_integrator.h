#pragma once
// The batch's interval integration through Boost.Odeint's rosenbrock4 (order 4 with an
// embedded order-3 estimate) and its step controller: the library alternative measured
// beside the batch's own integrator. Its source is compiled as C++17, since the library's
// matrix storage does not compile as C++20.

#include "sim/fermentation_model.h"

namespace kelvora::bench {

class OdeintModelIntegrator {
 public:
  struct Interval {
    double time;
    State state;
  };

  // Relative tolerance; the absolute one of state i is this times scale[i] (the integration
  // runs in the variables y / scale, where one absolute tolerance serves). The batch
  // integrator's scales are kModelToleranceScale.
  OdeintModelIntegrator(double relative_tolerance, const State& scale);

  // As ModelIntegrator::integrate: from t_start to the last multiple of step1 not passing
  // t_end, landing exactly there, with the first step carried from the previous call.
  Interval integrate(const State& y0, const ModelInputs& in, double t_start, double t_end,
                     double step1);

  long rhs_evaluations() const { return rhs_evaluations_; }
  long jacobian_evaluations() const { return jacobian_evaluations_; }
  long steps() const { return steps_; }

 private:
  double tolerance_;
  State scale_;
  double first_step_ = 0;
  long rhs_evaluations_ = 0, jacobian_evaluations_ = 0, steps_ = 0;
};

}  // namespace kelvora::bench
