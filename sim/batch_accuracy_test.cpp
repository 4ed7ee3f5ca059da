// The error a batch accumulates over its whole run: the batch is stepped interval by
// interval, and the model inputs of every interval are replayed through the reference
// integrator (another method family, BDF, at a tight tolerance) from the same start. The
// batch's own state at every interval end must agree with the replay within 1e-7 on every
// state, relative to the larger of the state's size and its scale. The flows are inputs of
// the replay, so the ill-conditioned acid, base and water flows are not compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/range.h"
#include "sim/batch_stepper.h"
#include "sim/model_integrator.h"
#include "sim/reference_model_integrator.h"

namespace kelvora {
namespace {

constexpr double kAgreement = 1e-7;
// Tight enough that the reference's own accumulated error is well below kAgreement.
constexpr double kReferenceTolerance = 1e-12;
struct BatchCase {
  std::string name;
  double step2;
  std::vector<double> phcont;     // mode, gains and gap
  double type;                    // 0 on-off, 1 PID
  std::vector<double> faultinfo;  // switch, row, type (1 step, 0 ramp), sizes, window
  std::vector<double> prof;       // switch, shape (1 ramp, 0 exponential), constant
};

std::vector<Value> driver_inputs(const BatchCase& c) {
  return {Value::row({15.0, 1.16, 0.1, 0, 100.0, 0.5, 5.0, 298.0, 0}),
          Value::row({8.6, 30.0, 0.0426, 296.0, 5.0, 298.0}),
          Value::scalar(c.step2),
          Value::scalar(400),
          Value::row({1, 70, 0.5, 1.6, 5, 0.8, 0.05}),
          Value::row(c.phcont),
          Value::row(c.faultinfo),
          Value::scalar(0),
          Value::scalar(0),
          Value::scalar(c.type),
          Value::row(c.prof)};
}

const std::vector<double> kPid = {1, 0.0001, 8.4, 0.125, 0.0008, 4.2, 0.2625, 0.05};
const std::vector<double> kNoFault = {0, 3, 1, -30, -0.005, 60, 200};
const std::vector<double> kRampProfile = {1, 1, 0.0001};

std::vector<BatchCase> accuracy_cases() {
  std::vector<double> ph_off = kPid;
  ph_off[0] = 0;
  return {
      {"default", 0.2, kPid, 1, kNoFault, kRampProfile},
      {"0.125 h sampling", 0.125, kPid, 1, kNoFault, kRampProfile},
      {"0.05 h sampling", 0.05, kPid, 1, kNoFault, kRampProfile},
      {"1 h sampling", 1, kPid, 1, kNoFault, kRampProfile},
      {"on-off pH", 0.2, kPid, 0, kNoFault, kRampProfile},
      {"pH loop off", 0.2, ph_off, 1, kNoFault, kRampProfile},
      {"feed step fault", 0.2, kPid, 1, {1, 3, 1, -30, 0, 60, 200}, kRampProfile},
      {"aeration ramp fault", 0.2, kPid, 1, {1, 1, 0, 0, -2, 100, 300}, kRampProfile},
      {"exponential profile", 0.2, kPid, 1, kNoFault, {1, 0, 0.001}},
  };
}

class BatchAccuracy : public ::testing::TestWithParam<BatchCase> {};

TEST_P(BatchAccuracy, IntervalEndsAgreeWithTheReferenceOverTheWholeBatch) {
  const BatchCase& c = GetParam();
  {
    const BatchConfig config = batch_config(driver_inputs(c), true);
    NormalGenerator randn;
    BatchStepper batch(config, randn);
    const std::vector<double> t = colon_range(0, c.step2, 400);
    ReferenceModelIntegrator reference(kReferenceTolerance);
    State y_reference = batch.state();
    State worst{};
    while (!batch.finished()) {
      const std::size_t i = batch.completed();
      batch.step();
      y_reference =
          reference.integrate(y_reference, batch.last_inputs(), t[i], t[i + 1], kOutputStep).state;
      for (std::size_t k = 0; k < kStateSize; ++k) {
        const double yardstick = std::max(std::fabs(y_reference[k]), kModelStateScale[k]);
        worst[k] = std::max(worst[k], std::fabs(batch.state()[k] - y_reference[k]) / yardstick);
      }
    }
    for (std::size_t k = 0; k < kStateSize; ++k) {
      EXPECT_LT(worst[k], kAgreement) << c.name << ": state " << k + 1;
    }
    const SolverStatistics work = batch.solver_statistics();
    const std::size_t n = batch.intervals();
    std::printf(
        "%-22s worst deviation %.2e over %zu intervals; per interval %.2f steps, %.1f model "
        "calls\n",
        c.name.c_str(), *std::max_element(worst.begin(), worst.end()), n,
        static_cast<double>(work.steps) / n, static_cast<double>(work.model_calls) / n);
  }
}

INSTANTIATE_TEST_SUITE_P(Batches, BatchAccuracy, ::testing::ValuesIn(accuracy_cases()),
                         [](const ::testing::TestParamInfo<BatchCase>& info) {
                           std::string name;
                           for (const char ch : info.param.name) {
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           }
                           return name;
                         });

}  // namespace
}  // namespace kelvora
