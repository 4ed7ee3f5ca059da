#include "runtime/stiff_solver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <stdexcept>
#include <vector>

#include "runtime/run_error.h"

namespace kelvora {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

// Kaps' problem: y1' = -1002 y1 + 1000 y2^2, y2' = y1 - y2 - y2^2 with y(0) = (1, 1) has the
// solution y1 = exp(-2t), y2 = exp(-t), while its Jacobian has an eigenvalue near -1000:
// stiff and nonlinear, with a known answer.
void kaps_rhs(double, std::span<const double> y, std::span<double> dy) {
  dy[0] = -1002 * y[0] + 1000 * y[1] * y[1];
  dy[1] = y[0] - y[1] - y[1] * y[1];
}

void kaps_jacobian(double, std::span<const double> y, std::span<double> J) {
  J[0] = -1002;  // column 0: d/dy1
  J[1] = 1;
  J[2] = 2000 * y[1];  // column 1: d/dy2
  J[3] = -1 - 2 * y[1];
}

TEST(StiffSolver, StiffProblemMatchesItsSolution) {
  const std::vector<double> times = {0, 0.001, 0.01, 0.1, 1, 2, 5};
  for (const bool analytic : {true, false}) {
    StiffSolver solver(2, {1e-9, {1e-12, 1e-12}});
    std::array<double, 2> y = {1, 1};
    std::vector<double> seen;
    auto observe = [&](double t, std::span<const double> state) {
      seen.push_back(t);
      EXPECT_NEAR(state[0], std::exp(-2 * t), 1e-7 * std::exp(-2 * t)) << "t " << t;
      EXPECT_NEAR(state[1], std::exp(-t), 1e-7 * std::exp(-t)) << "t " << t;
    };
    StiffSolver::Jacobian jacobian;
    if (analytic) jacobian = kaps_jacobian;
    solver.integrate(kaps_rhs, jacobian, times, y, observe);
    EXPECT_EQ(seen, std::vector<double>(times.begin() + 1, times.end()));
    EXPECT_NEAR(y[0], std::exp(-10.0), 1e-7 * std::exp(-10.0));
    EXPECT_GT(solver.statistics().jacobian_evaluations, 0);
  }
}

// Robertson's chemical kinetics: rate constants spread over nine decades; the three
// concentrations always add up to 1.
void robertson_rhs(double, std::span<const double> y, std::span<double> dy) {
  dy[0] = -0.04 * y[0] + 1e4 * y[1] * y[2];
  dy[2] = 3e7 * y[1] * y[1];
  dy[1] = -dy[0] - dy[2];
}

std::vector<std::array<double, 3>> robertson_outputs(double relative, std::array<double, 3> atol,
                                                     std::span<const double> times) {
  StiffSolver solver(3, {relative, {atol.begin(), atol.end()}});
  std::array<double, 3> y = {1, 0, 0};
  std::vector<std::array<double, 3>> outputs;
  solver.integrate(robertson_rhs, {}, times, y, [&](double, std::span<const double> state) {
    outputs.push_back({state[0], state[1], state[2]});
  });
  return outputs;
}

TEST(StiffSolver, RobertsonAgreesWithTighterRun) {
  const std::vector<double> times = {0, 0.4, 4, 40, 400, 4e3, 4e4, 4e5, 4e6, 4e7, 4e8};
  const auto loose = robertson_outputs(1e-8, {1e-14, 1e-18, 1e-14}, times);
  const auto tight = robertson_outputs(1e-12, {1e-18, 1e-22, 1e-18}, times);
  ASSERT_EQ(loose.size(), times.size() - 1);
  for (std::size_t k = 0; k < loose.size(); ++k) {
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_NEAR(loose[k][i], tight[k][i], 1e-6 * std::fabs(tight[k][i]))
          << "t " << times[k + 1] << " y" << i + 1;
    }
    EXPECT_NEAR(loose[k][0] + loose[k][1] + loose[k][2], 1, 1e-12) << "t " << times[k + 1];
  }
}

// The integrator keeps no history from one call to the next: a solver that has worked
// before gives the very bits of a fresh one.
TEST(StiffSolver, EachCallStartsAfresh) {
  const std::vector<double> times = {0, 0.05, 0.1, 0.2};
  StiffSolver used(3, {1e-8, {1e-14, 1e-18, 1e-14}});
  std::array<double, 3> warm_up = {1, 0, 0};
  used.integrate(robertson_rhs, {}, std::vector<double>{0, 30}, warm_up);

  std::array<double, 3> reused = {0.5, 1e-6, 0.5};
  used.integrate(robertson_rhs, {}, times, reused);
  StiffSolver fresh(3, {1e-8, {1e-14, 1e-18, 1e-14}});
  std::array<double, 3> first = {0.5, 1e-6, 0.5};
  fresh.integrate(robertson_rhs, {}, times, first);
  EXPECT_EQ(reused, first);
}

// A derivative that turns NaN from some time on (or from the start) stops the run with a
// message naming the element and the time where it first went wrong.
TEST(StiffSolver, NonFiniteDerivativeIsARunError) {
  struct Case {
    double from;
    const char* message;
  };
  const Case cases[] = {{0.5, "non-finite derivative of element 2 at t = 0.5"},
                        {-1, "non-finite derivative of element 2 at t = 0."}};
  for (const Case& c : cases) {
    StiffSolver solver(2, {1e-8, {1e-10, 1e-10}});
    auto breaks_down = [&c](double t, std::span<const double> y, std::span<double> dy) {
      kaps_rhs(t, y, dy);
      if (t > c.from) dy[1] = std::numeric_limits<double>::quiet_NaN();
    };
    std::array<double, 2> y = {1, 1};
    EXPECT_THAT(
        [&] {
          solver.integrate(breaks_down, kaps_jacobian, std::vector{0.0, 1.0}, y);
        },
        ::testing::ThrowsMessage<RunError>(
            AllOf(HasSubstr("Stiff solver: CVode failed"), HasSubstr(c.message))))
        << "NaN from t = " << c.from;
  }
}

TEST(StiffSolver, CalleeExceptionPassesThrough) {
  StiffSolver solver(2, {1e-8, {1e-10, 1e-10}});
  auto throws = [](double t, std::span<const double>, std::span<double>) {
    if (t > 0.25) throw std::logic_error("model gave up");
  };
  std::array<double, 2> y = {1, 1};
  EXPECT_THAT(
      [&] {
        solver.integrate(throws, {}, std::vector{0.0, 1.0}, y);
      },
      ::testing::ThrowsMessage<std::logic_error>(HasSubstr("model gave up")));
  // The solver is still usable afterwards.
  solver.integrate(kaps_rhs, {}, std::vector{0.0, 1.0}, y);
  EXPECT_NEAR(y[1], std::exp(-1.0), 1e-6);
}

TEST(StiffSolver, RejectsUnusableArguments) {
  struct Case {
    const char* name;
    std::vector<double> times;
    std::size_t state_size;
    const char* message;
  };
  const Case cases[] = {
      {"one time", {0}, 2, "at least two output times"},
      {"no times", {}, 2, "at least two output times"},
      {"times not increasing", {0, 1, 1}, 2, "must increase"},
      {"times decreasing", {0, -1}, 2, "must increase"},
      {"wrong state size", {0, 1}, 3, "a state of 3 elements was given to a 2-state system"},
  };
  StiffSolver solver(2, {1e-8, {1e-10, 1e-10}});
  for (const Case& c : cases) {
    std::vector<double> y(c.state_size, 1.0);
    EXPECT_THAT([&] { solver.integrate(kaps_rhs, {}, c.times, y); },
                ::testing::ThrowsMessage<RunError>(HasSubstr(c.message)))
        << c.name;
  }
  EXPECT_THROW(StiffSolver(2, {1e-8, {1e-10}}), RunError);
  EXPECT_THROW(StiffSolver(2, {1e-8, {1e-10, 0}}), RunError);
  EXPECT_THROW(StiffSolver(2, {0, {1e-10, 1e-10}}), RunError);
}

}  // namespace
}  // namespace kelvora
