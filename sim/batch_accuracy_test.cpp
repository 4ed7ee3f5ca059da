// The error a batch accumulates over its whole run: the per-interval inputs of a driver run
// are read back from its result matrix and replayed through the batch's integrator and
// through the reference integrator (another method family, BDF, at a tight tolerance).
// Every state at every interval end must agree within 1e-7, relative to the larger of the
// state's size and its scale. The flows are inputs of the replay, so the ill-conditioned
// acid, base and water flows are not compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "runtime/range.h"
#include "sim/batch_driver.h"
#include "sim/model_integrator.h"
#include "sim/reference_model_integrator.h"

namespace kelvora {
namespace {

constexpr double kAgreement = 1e-7;
// Tight enough that the reference's own accumulated error is well below kAgreement.
constexpr double kReferenceTolerance = 1e-12;
// Every entry of the result matrix carries 2^-52 more than the value the driver used.
constexpr double kAdded = 2.220446049250313e-16;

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

// The model inputs of every interval, as the driver applied them.
std::vector<ModelInputs> applied_inputs(const BatchConfig& config, const BatchResult& result) {
  const bool ph_loop = config.ph.phflag == 1;
  const bool pid = config.type == PhControllerType::kPid;
  const bool temperature_loop = config.temperature.tempflag != 0;
  std::vector<ModelInputs> inputs;
  for (std::size_t k = 0; k < result.rows; ++k) {
    auto column = [&](std::size_t c) { return result(k, c) - kAdded; };
    const double acid = column(14), base = column(15), cooling = column(16), heating = column(17);
    ModelInputs in{};
    in.a = config.y0[1];
    in.F = column(3);
    in.fgg = column(1);
    in.pww = column(2);
    in.Tf = column(4);
    in.b = temperature_loop && heating > cooling ? 1 : 0;
    in.Fc = temperature_loop ? std::max(heating, cooling) : kAdded;
    in.Fb = base;
    in.Fa = acid;
    in.cab = ph_loop ? 3 : 0;
    in.cb = 3;
    in.step1 = kOutputStep;
    in.d1 = ph_loop && (pid || base > 0 || acid > 0) ? 1 : 0;
    in.tfl = temperature_loop ? 1 : 0;
    inputs.push_back(in);
  }
  return inputs;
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
    std::ostringstream sink;
    ProgressBar progress(sink, false);
    double handle = 0;
    const BatchResult result = run_batch(config, randn, progress, handle);
    const std::vector<ModelInputs> inputs = applied_inputs(config, result);
    const std::vector<double> t = colon_range(0, c.step2, 400);

    ModelIntegrator batch;
    ReferenceModelIntegrator reference(kReferenceTolerance);
    State y{config.y0}, y_reference{config.y0};
    y[6] = y_reference[6] = std::pow(10.0, -config.y0[6]);
    State worst{};
    double replay_gap = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      y = batch.integrate(y, inputs[i], t[i], t[i + 1], kOutputStep).state;
      // The replay is the batch the driver ran: its noise-free states (substrate, biomass,
      // penicillin, volume, temperature) are those of the next row of the result.
      if (i + 1 < result.rows) {
        for (const auto& [state, column] : {std::pair{0, 5}, {2, 7}, {3, 8}, {4, 9}, {7, 12}}) {
          const double recorded = result(i + 1, column) - kAdded;
          replay_gap =
              std::max(replay_gap, std::fabs(y[state] - recorded) /
                                       std::max(std::fabs(recorded), kModelStateScale[state]));
        }
      }
      y_reference = reference.integrate(y_reference, inputs[i], t[i], t[i + 1], kOutputStep).state;
      for (std::size_t k = 0; k < kStateSize; ++k) {
        const double yardstick = std::max(std::fabs(y_reference[k]), kModelStateScale[k]);
        worst[k] = std::max(worst[k], std::fabs(y[k] - y_reference[k]) / yardstick);
      }
    }
    for (std::size_t k = 0; k < kStateSize; ++k) {
      EXPECT_LT(worst[k], kAgreement) << c.name << ": state " << k + 1;
    }
    EXPECT_LT(replay_gap, 1e-9) << c.name << ": the replayed inputs are not the driver's";
    std::printf(
        "%-22s worst deviation %.2e over %zu intervals; per interval %.2f steps, %.2f "
        "rejected, %.1f model calls\n",
        c.name.c_str(), *std::max_element(worst.begin(), worst.end()), inputs.size(),
        static_cast<double>(batch.steps()) / inputs.size(),
        static_cast<double>(batch.rejected_steps()) / inputs.size(),
        static_cast<double>(batch.rhs_evaluations()) / inputs.size());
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
