#include "sim/model_integrator.h"
#include "sim/reference_model_integrator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "runtime/range.h"
#include "runtime/run_error.h"
#include "sim/testing_nominal_batch.h"

namespace kelvora {
namespace {

using test_support::kNominalInputs;
using test_support::kOutputStep;
using test_support::kSamplingTime;
using test_support::kStartState;
using test_support::loop_inputs;

// Every interval end of a 400 h batch lies within 1e-7 of the same batch integrated by the
// reference method (BDF) at a relative tolerance of 1e-12, on every state, relative to the
// larger of the state's size and scale. Both batches see the same inputs, set from the
// reference batch's states.
TEST(ModelIntegrator, BatchAgreesWithTightReference) {
  constexpr std::size_t kIntervals = 2000;
  constexpr double kAgreement = 1e-7;
  ModelIntegrator batch;
  ReferenceModelIntegrator tight(1e-12);
  State y = kStartState, y_tight = kStartState, worst{};
  for (std::size_t i = 0; i < kIntervals; ++i) {
    const ModelInputs in = loop_inputs(y_tight, i);
    const double t0 = static_cast<double>(i) * kSamplingTime;
    const double t1 = static_cast<double>(i + 1) * kSamplingTime;
    y = batch.integrate(y, in, t0, t1, kOutputStep).state;
    y_tight = tight.integrate(y_tight, in, t0, t1, kOutputStep).state;
    for (std::size_t k = 0; k < kStateSize; ++k) {
      const double yardstick = std::max(std::fabs(y_tight[k]), kModelStateScale[k]);
      worst[k] = std::max(worst[k], std::fabs(y[k] - y_tight[k]) / yardstick);
    }
  }
  for (std::size_t k = 0; k < kStateSize; ++k) {
    EXPECT_LT(worst[k], kAgreement) << "state " << k + 1;
  }
  // The batch went as planned: fed, grown and producing, with pH and temperature held.
  EXPECT_LT(y_tight[0], 0.3);
  EXPECT_GT(y_tight[2], 10);
  EXPECT_GT(y_tight[3], 1);
  EXPECT_NEAR(-std::log10(y_tight[6]), 5, 0.2);
  EXPECT_NEAR(y_tight[7], 298, 2);
  EXPECT_GT(batch.jacobian_evaluations(), 0);
}

// The interval ends at the last point of colon_range(t_start, step1, t_end).
TEST(ModelIntegrator, EndsAtLastOutputTime) {
  struct Case {
    double t_start, t_end, last;
  };
  const Case cases[] = {
      {0, 0.2, 0.2}, {0, 0.125, 0.12}, {0.125, 0.25, 0.245}, {399.8, 400, 400}, {0, 0.3, 0.3}};
  ModelIntegrator integrator;
  for (const Case& c : cases) {
    const ModelIntegrator::Interval end =
        integrator.integrate(kStartState, kNominalInputs, c.t_start, c.t_end, kOutputStep);
    EXPECT_DOUBLE_EQ(end.time, c.last) << c.t_start << " to " << c.t_end;
    EXPECT_EQ(end.time, colon_range(c.t_start, kOutputStep, c.t_end).back());
  }
}

// A sampling time under the output step leaves a single output time: nothing to integrate.
TEST(ModelIntegrator, IntervalShorterThanOutputStepIsARunError) {
  ModelIntegrator integrator;
  EXPECT_THAT([&] { integrator.integrate(kStartState, kNominalInputs, 0, 0.005, kOutputStep); },
              ::testing::ThrowsMessage<RunError>(::testing::HasSubstr(
                  "The sampling interval from 0 h to 0.005 h is shorter than the solver's "
                  "output step of 0.01 h")));
}

}  // namespace
}  // namespace kelvora
