#include "bench/odeint_model_integrator.h"

#include <boost/numeric/odeint.hpp>

#include <cmath>
#include <utility>

namespace kelvora::bench {
namespace {

// Starting step of the very first interval: the controller corrects it.
constexpr double kFirstStepGuess = 1e-4;

}  // namespace

OdeintModelIntegrator::OdeintModelIntegrator(double relative_tolerance, const State& scale)
    : tolerance_(relative_tolerance), scale_(scale) {}

OdeintModelIntegrator::Interval OdeintModelIntegrator::integrate(const State& y0,
                                                                 const ModelInputs& in,
                                                                 double t_start, double t_end,
                                                                 double step1) {
  namespace odeint = boost::numeric::odeint;
  using Vector = boost::numeric::ublas::vector<double>;
  using Matrix = boost::numeric::ublas::matrix<double>;
  const double last = t_start + std::floor((t_end - t_start) / step1 + 1e-9) * step1;
  const IntervalTerms terms = interval_terms(in);
  const State& kScale = scale_;
  auto unscale = [&kScale](const Vector& z) {
    State y;
    for (std::size_t k = 0; k < kStateSize; ++k) y[k] = z[k] * kScale[k];
    return y;
  };
  auto system = [&](const Vector& z, Vector& dz, double) {
    const State dy = vatmodel(unscale(z), terms);
    ++rhs_evaluations_;
    for (std::size_t k = 0; k < kStateSize; ++k) dz[k] = dy[k] / kScale[k];
  };
  auto jacobian = [&](const Vector& z, Matrix& J, double, Vector& dfdt) {
    const ModelJacobian Jy = vatmodel_jacobian(unscale(z), terms);
    ++jacobian_evaluations_;
    for (std::size_t i = 0; i < kStateSize; ++i) {
      dfdt[i] = 0;
      for (std::size_t j = 0; j < kStateSize; ++j) {
        J(i, j) = Jy[j * kStateSize + i] * kScale[j] / kScale[i];
      }
    }
  };
  odeint::rosenbrock4_controller<odeint::rosenbrock4<double>> controller(tolerance_, tolerance_);
  Vector z(kStateSize);
  for (std::size_t k = 0; k < kStateSize; ++k) z[k] = y0[k] / kScale[k];
  double t = t_start;
  double dt = first_step_ > 0 ? first_step_ : kFirstStepGuess;
  bool first = true;
  while (t < last) {
    const bool landing = t + dt * (1 + 1e-4) >= last;
    double h = landing ? last - t : dt;
    const double before = t;
    const bool accepted =
        controller.try_step(std::make_pair(system, jacobian), z, t, h) == odeint::success;
    if (accepted) {
      ++steps_;
      if (first) first_step_ = h;  // the step the first step proposes
      first = false;
      if (landing) t = last;
    } else {
      t = before;
    }
    dt = h;
  }
  return {last, unscale(z)};
}

}  // namespace kelvora::bench
