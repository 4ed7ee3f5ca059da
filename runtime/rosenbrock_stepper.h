#pragma once
// A linearly implicit one-step integrator for small stiff autonomous systems y' = f(y):
// the Rosenbrock method Rodas5P (runtime/rodas5p.h) with the exact Jacobian, a fixed-size
// LU with partial pivoting (runtime/fixed_lu.h), an RMS error norm with per-state tolerances and a
// step-size controller.
//
// Built for a system whose right-hand side changes at every sampling instant (piecewise
// constant inputs): every `integrate` call starts afresh at its start time, since a
// one-step method needs no history, and ends exactly at its end time with a step's own
// result. The step size that the first step of a call proposed is carried to the next call
// as its first step, because each call begins with the same kind of transient (the inputs
// have just jumped); the last step of a call says nothing about that transient.
//
// Errors end the run as a RunError: a derivative or Jacobian that is not finite at an
// accepted state, a step size that underflows (also after non-finite derivatives at trial
// states, which only reject the step), or more than kMaxAttempts steps in one call.
// An integration allocates nothing.
//
// Example:
//   RosenbrockStepper<2> stepper({.relative = 1e-8, .absolute = {1e-8, 1e-8}});
//   auto f = [](const std::array<double, 2>& y) {
//     return std::array<double, 2>{-1000 * (y[0] - y[1]), -y[1]};
//   };
//   auto jac = [](const std::array<double, 2>&) {  // column-major
//     return std::array<double, 4>{-1000, 0, 1000, -1};
//   };
//   std::array<double, 2> y = {0, 1};
//   stepper.integrate(f, jac, 0, 1, y);  // y now holds the state at t = 1

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <string>
#include <type_traits>

#include "runtime/fixed_lu.h"
#include "runtime/rodas5p.h"
#include "runtime/run_error.h"
#include "runtime/unroll.h"

namespace kelvora {

// Work counted over all calls since construction.
struct RosenbrockStatistics {
  long steps = 0;  // accepted steps
  long rejected_steps = 0;
  long rhs_evaluations = 0;
  long jacobian_evaluations = 0;
  long decompositions = 0;
};

namespace rosenbrock_detail {

// Step-size control (Hairer and Wanner, Solving ODEs I, II.4): the new step is
// h * clamp(kSafety * err^(-1/(q+1)), kMinFactor, kMaxFactor) with q the embedded order.
inline constexpr double kSafety = 0.9;
inline constexpr double kMinFactor = 0.2;
inline constexpr double kMaxFactor = 6.0;
// A trial state with a non-finite derivative rejects the step; the next try is this much
// shorter.
inline constexpr double kNonfiniteShrink = 0.25;
// A step that would leave less than this fraction of itself before the end is stretched to
// the end, so no sliver of a step is left over.
inline constexpr double kStretch = 1e-4;
// Smallest step, relative to the size of the times: a few units of rounding, below which
// t + h no longer differs usefully from t.
inline constexpr double kMinStepRelative = 64 * std::numeric_limits<double>::epsilon();

std::string time_text(double t);

}  // namespace rosenbrock_detail

// `LinearSolver` solves W x = b with the iteration matrix W = I / (h gamma) - J: a class with
// the Matrix (row-major N x N) and Vector types of FixedLu<N>, `bool factor(const Matrix&)`
// and `void solve(Vector&) const`.
template <std::size_t N, class LinearSolver = FixedLu<N>>
class RosenbrockStepper {
 public:
  using Vector = std::array<double, N>;
  using Jacobian = std::array<double, N * N>;  // df_i/dy_j at index j * N + i

  // The error control: the estimate e_i of every state must satisfy, in the RMS norm over
  // the states, |e_i| <= relative * max(|y0_i|, |y1_i|) + absolute[i].
  struct Tolerances {
    double relative = 1e-8;
    Vector absolute{};
  };

  // Steps (accepted and rejected) allowed in one call before the run ends with an error.
  static constexpr long kMaxAttempts = 5000;

  // Raises a RunError unless every tolerance is positive and finite.
  explicit RosenbrockStepper(Tolerances tolerances) : tolerances_(tolerances) {
    if (!(tolerances.relative > 0) || !std::isfinite(tolerances.relative)) {
      error("Stiff solver: the relative tolerance must be positive and finite, not " +
            rosenbrock_detail::time_text(tolerances.relative) + ".");
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (!(tolerances.absolute[i] > 0) || !std::isfinite(tolerances.absolute[i])) {
        error("Stiff solver: the absolute tolerance of element " + std::to_string(i + 1) +
              " must be positive and finite, not " +
              rosenbrock_detail::time_text(tolerances.absolute[i]) + ".");
      }
    }
  }

  // Integrates y' = rhs(y) from `t_start`, where `y` holds the start state, to exactly
  // `t_end`, where `y` then holds the state. `rhs(const Vector&)` returns the derivative and
  // `jacobian(const Vector&)` the Jacobian (column-major); a `jacobian(const Vector& y,
  // Vector& f)` that also sets f to rhs(y) is called instead of both at the start of a step.
  // Raises a RunError when t_end <= t_start and for the failures above; `y` is then
  // unspecified. An exception thrown by a callee is passed on.
  template <class Rhs, class Jac>
  void integrate(Rhs&& rhs, Jac&& jacobian, double t_start, double t_end, Vector& y);

  // The step size the next call starts with; 0 before the first call, which estimates it.
  double first_step() const { return first_step_; }
  const RosenbrockStatistics& statistics() const { return statistics_; }

 private:
  // One step's outcome: the new state and its scaled error; or the first non-finite
  // derivative met at a trial state; or a singular iteration matrix.
  struct Attempt {
    bool finite = true;
    bool singular = false;
    std::size_t nonfinite_element = 0;
    Vector y{};
    double error = 0;
  };

  template <class Rhs>
  Vector derivative(Rhs& rhs, const Vector& y) {
    ++statistics_.rhs_evaluations;
    return rhs(y);
  }
  template <class Rhs>
  Attempt attempt(Rhs& rhs, const Vector& y0, const Vector& f0, const Jacobian& J, double h);
  template <class Rhs>
  double initial_step(Rhs& rhs, const Vector& y0, const Vector& f0, double span);
  double scaled_rms(const Vector& e, const Vector& ya, const Vector& yb) const;

  static std::size_t first_nonfinite(const Vector& v) {
    for (std::size_t i = 0; i < N; ++i) {
      if (!std::isfinite(v[i])) return i;
    }
    return N;
  }

  Tolerances tolerances_;
  double first_step_ = 0;
  RosenbrockStatistics statistics_;
  LinearSolver lu_;
};

template <std::size_t N, class LinearSolver>
double RosenbrockStepper<N, LinearSolver>::scaled_rms(const Vector& e, const Vector& ya,
                                                      const Vector& yb) const {
  double sum = 0;
  for (std::size_t i = 0; i < N; ++i) {
    const double scale = tolerances_.absolute[i] +
                         tolerances_.relative * std::max(std::fabs(ya[i]), std::fabs(yb[i]));
    const double r = e[i] / scale;
    sum += r * r;
  }
  return std::sqrt(sum / static_cast<double>(N));
}

// Hairer and Wanner's starting step (Solving ODEs I, II.4): a step over which the explicit
// Euler error would be about 1% of the tolerance, limited by the curvature seen after it.
template <std::size_t N, class LinearSolver>
template <class Rhs>
double RosenbrockStepper<N, LinearSolver>::initial_step(Rhs& rhs, const Vector& y0,
                                                        const Vector& f0, double span) {
  const double d0 = scaled_rms(y0, y0, y0);
  const double d1 = scaled_rms(f0, y0, y0);
  double h = (d0 < 1e-5 || d1 < 1e-5) ? 1e-6 : 0.01 * d0 / d1;
  h = std::min(h, span);
  Vector y1, change;
  for (std::size_t i = 0; i < N; ++i) y1[i] = y0[i] + h * f0[i];
  const Vector f1 = derivative(rhs, y1);
  if (first_nonfinite(f1) < N) return h * rosenbrock_detail::kMinFactor;
  for (std::size_t i = 0; i < N; ++i) change[i] = f1[i] - f0[i];
  const double d2 = scaled_rms(change, y0, y0) / h;
  const double largest = std::max(d1, d2);
  const double h1 = largest <= 1e-15
                        ? std::max(1e-6, h * 1e-3)
                        : std::pow(0.01 / largest, 1.0 / (rodas5p::kEmbeddedOrder + 1));
  return std::min({100 * h, h1, span});
}

template <std::size_t N, class LinearSolver>
template <class Rhs>
typename RosenbrockStepper<N, LinearSolver>::Attempt RosenbrockStepper<N, LinearSolver>::attempt(
    Rhs& rhs, const Vector& y0, const Vector& f0, const Jacobian& J, double h) {
  using rodas5p::kA;
  using rodas5p::kC;
  using rodas5p::kStages;
  Attempt result;
  // W = I / (h gamma) - J, row-major for the LU.
  typename LinearSolver::Matrix W;
  const double diagonal = 1 / (h * rodas5p::kGamma);
  KELVORA_UNROLL for (std::size_t i = 0; i < N; ++i) {
    KELVORA_UNROLL for (std::size_t j = 0; j < N; ++j) W[i * N + j] = -J[j * N + i];
    W[i * N + i] += diagonal;
  }
  ++statistics_.decompositions;
  if (!lu_.factor(W)) {
    result.singular = true;
    return result;
  }

  std::array<Vector, kStages> u;
  u[0] = f0;
  lu_.solve(u[0]);
  Vector argument = y0;
  for (std::size_t i = 1; i < kStages; ++i) {
    if (rodas5p::kExtendsPreviousRow[i]) {
      const double a = kA[i][i - 1];
      KELVORA_UNROLL for (std::size_t k = 0; k < N; ++k) argument[k] += a * u[i - 1][k];
    } else {
      argument = y0;
      KELVORA_UNROLL for (std::size_t j = 0; j < i; ++j) {
        const double a = kA[i][j];
        KELVORA_UNROLL for (std::size_t k = 0; k < N; ++k) argument[k] += a * u[j][k];
      }
    }
    Vector history{};
    KELVORA_UNROLL for (std::size_t j = 0; j < i; ++j) {
      const double c = kC[i][j] / h;
      KELVORA_UNROLL for (std::size_t k = 0; k < N; ++k) history[k] += c * u[j][k];
    }
    const Vector f = derivative(rhs, argument);
    result.nonfinite_element = first_nonfinite(f);
    if (result.nonfinite_element < N) {
      result.finite = false;
      return result;
    }
    KELVORA_UNROLL for (std::size_t k = 0; k < N; ++k) u[i][k] = f[k] + history[k];
    lu_.solve(u[i]);
  }
  // Stiffly accurate: the embedded solution is the last stage's argument, the solution that
  // plus the last stage, whose size is the error estimate.
  const Vector& last = u[kStages - 1];
  for (std::size_t k = 0; k < N; ++k) result.y[k] = argument[k] + last[k];
  result.error = scaled_rms(last, y0, result.y);
  return result;
}

template <std::size_t N, class LinearSolver>
template <class Rhs, class Jac>
void RosenbrockStepper<N, LinearSolver>::integrate(Rhs&& rhs, Jac&& jacobian, double t_start,
                                                   double t_end, Vector& y) {
  using rosenbrock_detail::time_text;
  namespace detail = rosenbrock_detail;
  if (!(t_end > t_start)) {
    error("Stiff solver: the end time " + time_text(t_end) + " does not follow the start time " +
          time_text(t_start) + ".");
  }
  const double span = t_end - t_start;
  const double min_step =
      detail::kMinStepRelative * std::max({std::fabs(t_start), std::fabs(t_end), span});

  double t = t_start;
  Vector f0;
  Jacobian J;
  // The derivative and Jacobian at an accepted state: no step size can avoid them.
  auto start_step_at_y = [&] {
    if constexpr (std::is_invocable_v<Jac&, const Vector&, Vector&>) {
      // A Jacobian that also gives the derivative at the same state: one evaluation of what
      // both are formed from. It counts as the right-hand side's evaluation all the same.
      ++statistics_.rhs_evaluations;
      J = jacobian(static_cast<const Vector&>(y), f0);
    } else {
      f0 = derivative(rhs, y);
    }
    const std::size_t bad = first_nonfinite(f0);
    if (bad < N) {
      error("Stiff solver: the right-hand side gave a non-finite derivative of element " +
            std::to_string(bad + 1) + " at t = " + time_text(t) + ".");
    }
    if constexpr (!std::is_invocable_v<Jac&, const Vector&, Vector&>) {
      J = jacobian(static_cast<const Vector&>(y));
    }
    ++statistics_.jacobian_evaluations;
    for (const double d : J) {
      if (!std::isfinite(d))
        error("Stiff solver: the Jacobian is not finite at t = " + time_text(t) + ".");
    }
  };
  start_step_at_y();

  double h = first_step_ > 0 ? first_step_ : initial_step(rhs, y, f0, span);
  bool first_accepted = true;
  bool after_rejection = false;
  bool nonfinite_seen = false;
  std::size_t nonfinite_element = 0;
  double nonfinite_time = 0;
  for (long attempts = 0;; ++attempts) {
    if (attempts == kMaxAttempts) {
      error("Stiff solver: more than " + std::to_string(kMaxAttempts) +
            " steps from t = " + time_text(t_start) + " to t = " + time_text(t_end) +
            "; stopped at t = " + time_text(t) + ".");
    }
    const bool last = t + h * (1 + detail::kStretch) >= t_end;
    if (last) h = t_end - t;
    if (h < min_step) {
      std::string message = "Stiff solver: the step size fell to " + time_text(h) +
                            " h at t = " + time_text(t) + ", too small to go on.";
      if (nonfinite_seen) {
        message += " The right-hand side gave a non-finite derivative of element " +
                   std::to_string(nonfinite_element + 1) + " at t = " + time_text(nonfinite_time) +
                   ".";
      }
      error(message);
    }
    const Attempt step = attempt(rhs, y, f0, J, h);
    if (!step.finite || step.singular) {
      if (!step.finite && !nonfinite_seen) {
        nonfinite_seen = true;
        nonfinite_element = step.nonfinite_element;
        nonfinite_time = t;
      }
      ++statistics_.rejected_steps;
      h *= detail::kNonfiniteShrink;
      after_rejection = true;
      continue;
    }
    const double factor =
        step.error == 0 ? detail::kMaxFactor
                        : std::clamp(detail::kSafety *
                                         std::pow(step.error, -1.0 / (rodas5p::kEmbeddedOrder + 1)),
                                     detail::kMinFactor, detail::kMaxFactor);
    if (!(step.error <= 1)) {  // a NaN error estimate rejects too
      ++statistics_.rejected_steps;
      h *= std::isfinite(step.error) ? factor : detail::kMinFactor;
      after_rejection = true;
      continue;
    }
    ++statistics_.steps;
    y = step.y;
    const double next = h * (after_rejection ? std::min(factor, 1.0) : factor);
    if (first_accepted) {
      first_step_ = next;
      first_accepted = false;
    }
    if (last) break;
    t += h;
    h = next;
    after_rejection = false;
    start_step_at_y();
  }
}

}  // namespace kelvora
