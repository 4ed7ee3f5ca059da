#pragma once
// Integration of the fermentation model over one sampling interval.
//
// The batch driver calls `integrate` once per sampling interval, with the inputs of that
// interval, from the state reached at the end of the previous one. The integrator is
// restarted at every call (the inputs jump at the sampling instants), but its storage is
// allocated once, so a batch of thousands of intervals allocates nothing per interval.
//
// Accuracy: every state's local error is held to kModelRelativeTolerance relative to the
// larger of its own size and its typical scale (kModelStateScale). That keeps the end state
// of every interval of a whole 400 h batch within 1e-6 of a batch integrated at a relative
// tolerance of 1e-11, on that yardstick, the hydrogen-ion concentration (about 1e-5 mol/L)
// and the heat (starting at 0) included. The tolerance is far below a single interval's
// need because the errors of 2000 restarted intervals add up along the batch.

#include "runtime/stiff_solver.h"
#include "sim/fermentation_model.h"

namespace kelvora {

// Typical size of each state over a batch: the yardstick of its error. Substrate, oxygen,
// biomass, penicillin and carbon dioxide are of order 1 in their units; the broth is about
// 100 L at 300 K; the hydrogen ions are about 1e-5 mol/L (pH 5); the heat reaches 1e3 cal
// within hours and far more over a batch.
inline constexpr State kModelStateScale = {1, 1, 1, 1, 100, 1, 1e-5, 300, 1000};

// Relative tolerance of the batch integration; the absolute tolerance of state i is this
// times kModelStateScale[i]. Chosen by measurement against batches at 1e-11 (see the
// tests): 1e-10 keeps the batch's worst deviation near 3e-7, where 1e-8 lets it grow to
// 5e-5 over 400 h although each interval alone stays within 3e-7.
inline constexpr double kModelRelativeTolerance = 1e-10;

class ModelIntegrator {
 public:
  // The state reached at the last output time of an interval.
  struct Interval {
    double time;
    State state;
  };

  // An integrator with the batch tolerances.
  ModelIntegrator();
  // An integrator with another relative tolerance (absolute ones scale with it), for
  // reference solutions.
  explicit ModelIntegrator(double relative_tolerance);

  // Integrates the model with inputs `in` from state `y0` at `t_start` over the output
  // times t_start, t_start + step1, t_start + 2 step1, ... not passing `t_end` (the points
  // of colon_range(t_start, step1, t_end)), and returns the last output time and the state
  // there. Raises a RunError when that range holds a single time (an interval shorter than
  // `step1`), and for any failure of the integrator.
  Interval integrate(const State& y0, const ModelInputs& in, double t_start, double t_end,
                     double step1);

  // Work done since construction.
  long rhs_evaluations() const { return solver_.statistics().rhs_evaluations; }
  long jacobian_evaluations() const { return solver_.statistics().jacobian_evaluations; }
  long steps() const { return solver_.statistics().steps; }

 private:
  StiffSolver solver_;
};

}  // namespace kelvora
