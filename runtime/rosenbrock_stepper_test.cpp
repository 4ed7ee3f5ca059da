#include "runtime/rosenbrock_stepper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "runtime/run_error.h"

namespace kelvora {
namespace {

using Stepper = RosenbrockStepper<2>;
using Vec = Stepper::Vector;
using Jac = Stepper::Jacobian;

// A linear system y' = M y (+ g) with its exact solution at time t from y(0).
struct LinearCase {
  std::string name;
  Jac M;  // column-major
  Vec g;
  Vec y0;
  double t_end;
  std::function<Vec(double)> exact;
};

std::vector<LinearCase> linear_cases() {
  const double k = 1000, w = 100;
  return {
      // A stiff mode driven by a slow one: y1' = -1000 (y1 - y2), y2' = -y2.
      {"stiff_driven",
       {-k, 0, k, -1},
       {0, 0},
       {0, 1},
       2.0,
       [k](double t) {
         const double c = k / (k - 1);
         return Vec{c * std::exp(-t) - c * std::exp(-k * t), std::exp(-t)};
       }},
      // Two decoupled modes six orders of magnitude apart.
      {"stiff_diagonal",
       {-1e6, 0, 0, -0.5},
       {0, 0},
       {1, 1},
       3.0,
       [](double t) {
         return Vec{std::exp(-1e6 * t), std::exp(-0.5 * t)};
       }},
      // A damped fast rotation: complex eigenvalues -1 +- 100i.
      {"damped_rotation",
       {-1, -w, w, -1},
       {0, 0},
       {1, 0},
       0.5,
       [w](double t) {
         return Vec{std::exp(-t) * std::cos(w * t), -std::exp(-t) * std::sin(w * t)};
       }},
      // Constant derivative: the end value is the sum of the steps, so it shows whether the
      // last step lands exactly on the end time.
      {"clock",
       {0, 0, 0, 0},
       {1, -2},
       {0.1, 0.3},
       0.7,
       [](double t) {
         return Vec{0.1 + t, 0.3 - 2 * t};
       }},
  };
}

double worst_error(const Vec& y, const Vec& exact) {
  return std::max(std::fabs(y[0] - exact[0]), std::fabs(y[1] - exact[1]));
}

// On every linear case the error shrinks with the tolerance and stays within a small
// multiple of it; the integration ends on its end time.
TEST(RosenbrockStepper, LinearProblemsConvergeWithTheTolerance) {
  for (const LinearCase& c : linear_cases()) {
    auto f = [&c](const Vec& y) {
      return Vec{c.M[0] * y[0] + c.M[2] * y[1] + c.g[0], c.M[1] * y[0] + c.M[3] * y[1] + c.g[1]};
    };
    auto jac = [&c](const Vec&) { return c.M; };
    const Vec exact = c.exact(c.t_end);
    double previous = std::numeric_limits<double>::infinity();
    for (const double tolerance : {1e-4, 1e-6, 1e-8, 1e-10}) {
      Stepper stepper({tolerance, {tolerance, tolerance}});
      Vec y = c.y0;
      stepper.integrate(f, jac, 0, c.t_end, y);
      const double e = worst_error(y, exact);
      EXPECT_LT(e, 100 * tolerance) << c.name << " at " << tolerance;
      if (c.name == "clock") {
        // A step short or past the end would be off by at least kStretch times a step.
        EXPECT_NEAR(e, 0, 1e-13) << "the steps add up to the interval";
      } else {
        EXPECT_LT(e, previous) << c.name << " at " << tolerance;
      }
      previous = e;
      EXPECT_GT(stepper.first_step(), 0);
    }
  }
}

// Restarted intervals of the same problem: the second call starts with the first step the
// first call's first step proposed, so it needs no starting estimate and no rejection.
TEST(RosenbrockStepper, CarriesTheFirstStepToTheNextCall) {
  const LinearCase c = linear_cases()[0];
  auto f = [&c](const Vec& y) {
    return Vec{c.M[0] * y[0] + c.M[2] * y[1], c.M[1] * y[0] + c.M[3] * y[1]};
  };
  auto jac = [&c](const Vec&) { return c.M; };
  Stepper stepper({1e-8, {1e-8, 1e-8}});
  Vec y = c.y0;
  stepper.integrate(f, jac, 0, 0.2, y);
  const double carried = stepper.first_step();
  const RosenbrockStatistics after_first = stepper.statistics();
  y = c.y0;
  stepper.integrate(f, jac, 0, 0.2, y);
  const RosenbrockStatistics& s = stepper.statistics();
  const long steps = s.steps - after_first.steps;
  EXPECT_EQ(s.rejected_steps, after_first.rejected_steps);
  EXPECT_LE(steps, after_first.steps);
  EXPECT_NEAR(stepper.first_step(), carried, 0.01 * carried);
  EXPECT_NEAR(worst_error(y, c.exact(0.2)), 0, 1e-7);
  // One derivative per stage, the first stage's being the one at the accepted state: no
  // starting estimate and no rejected step.
  EXPECT_EQ(s.rhs_evaluations - after_first.rhs_evaluations,
            static_cast<long>(rodas5p::kStages) * steps);
  EXPECT_GT(after_first.rhs_evaluations, static_cast<long>(rodas5p::kStages) * after_first.steps);
}

struct FailureCase {
  std::string name;
  std::function<Vec(const Vec&)> f;
  Vec y0;
  double t_start, t_end, tolerance;
  std::string message;
};

TEST(RosenbrockStepper, FailuresEndTheRunWithAClearError) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<FailureCase> cases = {
      {"non-finite at the start",
       [nan](const Vec& y) {
         return Vec{-y[0], nan};
       },
       {1, 1},
       0,
       1,
       1e-8,
       "Stiff solver: the right-hand side gave a non-finite derivative of element 2 at t = 0."},
      // y' = -y is undefined below 0.5, which the solution crosses at t = ln 2.
      {"non-finite beyond a barrier",
       [nan](const Vec& y) {
         return Vec{y[0] < 0.5 ? nan : -y[0], 0};
       },
       {1, 1},
       0,
       2,
       1e-8,
       "Stiff solver: the step size fell to"},
      // y' = y^2 from 1 blows up at t = 1.
      {"blow-up",
       [](const Vec& y) {
         return Vec{y[0] * y[0], 0};
       },
       {1, 1},
       0,
       2,
       1e-8,
       "Stiff solver: the step size fell to"},
      // A fast undamped oscillation: thousands of periods need more steps than allowed.
      {"too many steps",
       [](const Vec& y) {
         return Vec{1e4 * y[1], -1e4 * y[0]};
       },
       {1, 0},
       0,
       20,
       1e-10,
       "Stiff solver: more than 5000 steps from t = 0 to t = 20; stopped at t = "},
      {"empty interval",
       [](const Vec& y) { return y; },
       {1, 1},
       1,
       1,
       1e-8,
       "Stiff solver: the end time 1 does not follow the start time 1."},
  };
  for (const FailureCase& c : cases) {
    auto jac = [&c](const Vec& y) {  // difference quotients are enough to fail with
      Jac J{};
      const Vec f0 = c.f(y);
      for (std::size_t j = 0; j < 2; ++j) {
        Vec yj = y;
        const double d = 1e-7 * std::max(1.0, std::fabs(y[j]));
        yj[j] += d;
        const Vec fj = c.f(yj);
        for (std::size_t i = 0; i < 2; ++i)
          J[j * 2 + i] = std::isfinite(fj[i]) ? (fj[i] - f0[i]) / d : 0;
      }
      return J;
    };
    Stepper stepper({c.tolerance, {c.tolerance, c.tolerance}});
    Vec y = c.y0;
    EXPECT_THAT([&] { stepper.integrate(c.f, jac, c.t_start, c.t_end, y); },
                ::testing::ThrowsMessage<RunError>(::testing::HasSubstr(c.message)))
        << c.name;
  }
}

// The barrier case names the derivative that stopped it.
TEST(RosenbrockStepper, UnderflowAfterNonFiniteDerivativesNamesThem) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto f = [nan](const Vec& y) { return Vec{y[0] < 0.5 ? nan : -y[0], 0}; };
  auto jac = [](const Vec&) { return Jac{-1, 0, 0, 0}; };
  Stepper stepper({1e-8, {1e-8, 1e-8}});
  Vec y = {1, 1};
  EXPECT_THAT([&] { stepper.integrate(f, jac, 0, 2, y); },
              ::testing::ThrowsMessage<RunError>(::testing::HasSubstr(
                  "The right-hand side gave a non-finite derivative of element 1 at t = ")));
  EXPECT_GT(stepper.statistics().rejected_steps, 0);
}

TEST(RosenbrockStepper, RefusesToleranceThatAreNotPositive) {
  EXPECT_THAT(
      [] {
        Stepper({0, {1e-8, 1e-8}});
      },
      ::testing::ThrowsMessage<RunError>(::testing::HasSubstr(
          "Stiff solver: the relative tolerance must be positive and finite, not 0.")));
  EXPECT_THAT(
      [] {
        Stepper({1e-8, {1e-8, -1}});
      },
      ::testing::ThrowsMessage<RunError>(::testing::HasSubstr(
          "the absolute tolerance of element 2 must be positive and finite, not -1.")));
}

}  // namespace
}  // namespace kelvora
