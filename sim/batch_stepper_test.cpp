#include "sim/batch_stepper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "runtime/run_error.h"
#include "sim/batch_run.h"
#include "sim/ph_controller.h"
#include "sim/prbs.h"
#include "sim/testing_driver_inputs.h"

namespace kelvora {
namespace {

constexpr double kEps = 2.220446049250313e-16;

using Change = std::function<void(std::vector<Value>&)>;

// A 60 h batch at 0.5 h on the dialogue's defaults (PID pH control, closed temperature loop,
// no fault, no feed profile), with `change` applied to the driver's inputs.
BatchConfig config_with(const Change& change = nullptr, double tt = 60, double step2 = 0.5) {
  std::vector<Value> inputs = test_support::dialogue_driver_inputs(tt, step2);
  inputs[test_support::kProfInput] = test_support::no_feed_profile();
  if (change) change(inputs);
  return batch_config(inputs, true);
}

// A batch and its twin of one configuration, each drawing from its own generator of the same
// start: they stay equal until one of them is stepped differently.
struct Twins {
  explicit Twins(const BatchConfig& config) : stepper(config, randn), twin(config, twin_randn) {}
  // Steps both `intervals` times without actions.
  void step_both(std::size_t intervals) {
    for (std::size_t k = 0; k < intervals; ++k) {
      stepper.step();
      twin.step();
    }
  }
  NormalGenerator randn, twin_randn;
  BatchStepper stepper, twin;
};

const Change kOnOffPh = [](std::vector<Value>& in) { in[9] = Value::scalar(0); };
const Change kPhLoopOff = [](std::vector<Value>& in) {
  in[5] = Value::row({0, 0.0001, 8.4, 0.125, 0.0008, 4.2, 0.2625, 0.05});
};
const Change kTemperatureLoopOff = [](std::vector<Value>& in) {
  in[4] = Value::row({0, 70, 0.5, 1.6, 5, 0.8, 0.05});
};

BatchResult driver_result(const BatchConfig& config, NormalGenerator& randn) {
  return run_batch(config, randn);
}

void step_to_end(BatchStepper& stepper) {
  while (!stepper.finished()) stepper.step();
}

TEST(BatchStepper, SteppedToTheEndEqualsTheDriverAndDrawsEverythingUpFront) {
  struct Case {
    const char* what;
    BatchConfig config;
  };
  const Case cases[] = {
      {"defaults", config_with()},
      {"on-off pH control", config_with(kOnOffPh)},
      {"pH loop off", config_with(kPhLoopOff)},
      {"temperature loop off", config_with(kTemperatureLoopOff)},
      {"feed step fault and ramp profile", config_with(
                                               [](std::vector<Value>& in) {
                                                 in[6] = Value::row({1, 3, 1, -30, -0.005, 30, 60});
                                                 in[10] = Value::row({1, 1, 0.0001});
                                               },
                                               80, 0.2)},
  };
  for (const Case& c : cases) {
    NormalGenerator driver_randn, stepper_randn;
    const BatchResult expected = driver_result(c.config, driver_randn);

    BatchStepper stepper(c.config, stepper_randn);
    // Every draw happens in the constructor: the generator is where the whole driver left it.
    EXPECT_EQ(NormalGenerator(stepper_randn).next(), NormalGenerator(driver_randn).next())
        << c.what;
    while (!stepper.finished()) {
      stepper.step();
      stepper.sample(stepper.completed() - 1);  // reading a row changes nothing
    }
    const BatchResult got = stepper.result();
    EXPECT_EQ(got.rows, expected.rows) << c.what;
    EXPECT_TRUE(got.data == expected.data) << c.what << ": not bit for bit";
    EXPECT_EQ(got.solver.steps, expected.solver.steps) << c.what;
  }
}

// The noise columns hold the noise-free records plus the draws that follow all of `prbs`'s:
// first one oxygen draw per row, then one carbon-dioxide draw per row.
TEST(BatchStepper, NoiseFollowsTheExcitationDrawsOxygenFirst) {
  const BatchConfig config = config_with();
  NormalGenerator randn;
  BatchStepper stepper(config, randn);
  step_to_end(stepper);
  const BatchResult r = stepper.result();

  NormalGenerator reference;
  const std::size_t excitation_draws =
      6 * static_cast<std::size_t>(std::ceil((config.tt + 1) / config.step2));
  reference.draw(excitation_draws);
  const std::vector<double> oxygen = reference.draw(r.rows);
  const std::vector<double> carbon_dioxide = reference.draw(r.rows);
  const BatchRecords& rec = stepper.records();
  const double a = rec.X.front()[1];
  for (std::size_t k = 0; k < r.rows; ++k) {
    EXPECT_EQ(r(k, kDissolvedOxygenColumn), (rec.X[k][1] + oxygen[k] * 0.002) * 100 / a + kEps) << k;
    EXPECT_EQ(r(k, kCo2Column), rec.X[k][5] + carbon_dioxide[k] * 0.06 + kEps) << k;
  }
}

TEST(BatchStepper, SamplesReadDuringSteppingEqualTheFinalRows) {
  for (const BatchConfig& config : {config_with(), config_with(kOnOffPh)}) {
    NormalGenerator randn;
    BatchStepper stepper(config, randn);
    EXPECT_THROW(stepper.sample(0), std::out_of_range) << "no interval has run";
    std::vector<std::array<double, kResultColumns>> early;
    while (!stepper.finished()) {
      stepper.step();
      early.push_back(stepper.sample(stepper.completed() - 1));
      EXPECT_THROW(stepper.sample(stepper.completed()), std::out_of_range);
    }
    const BatchResult r = stepper.result();
    ASSERT_EQ(early.size(), r.rows);
    for (std::size_t k = 0; k < r.rows; ++k) {
      for (std::size_t c = 0; c < kResultColumns; ++c) {
        ASSERT_EQ(early[k][c], r(k, c)) << "row " << k << " column " << c;
      }
    }
  }
}

// sample_row is the result row as computed: result_row adds 2^-52 to each of its entries.
// Sample k is known once interval k has ended, its inputs NaN until interval k + 1 starts;
// the end of the last interval has no noise draw and reads the noise-free end state.
TEST(BatchStepper, SampleRowsAreTheResultRowsAsComputed) {
  NormalGenerator randn;
  BatchStepper stepper(config_with(), randn);
  const BatchRecords& records = stepper.records();
  const std::array<double, kResultColumns> start = sample_row(records, stepper.noise(), 0);
  EXPECT_EQ(start[kTimeColumn], 0.0);
  EXPECT_EQ(start[kPenicillinColumn], 0.0);
  EXPECT_TRUE(std::isnan(start[kFeedRateColumn]) && std::isnan(start[kHotWaterFlowColumn]));
  step_to_end(stepper);
  for (std::size_t k = 0; k < stepper.rows(); ++k) {
    const auto computed = sample_row(records, stepper.noise(), k);
    const auto row = result_row(records, stepper.noise(), k);
    for (std::size_t c = 0; c < kResultColumns; ++c)
      ASSERT_EQ(computed[c] + kEps, row[c]) << "row " << k << " column " << c;
  }
  const MeasurementNoiseDraws none{std::vector<double>(stepper.intervals() + 1, 0.0),
                                   std::vector<double>(stepper.intervals() + 1, 0.0)};
  const auto end = sample_row(records, stepper.noise(), stepper.intervals());
  const auto noise_free = sample_row(records, none, stepper.intervals());
  for (std::size_t c = kSubstrateColumn; c <= kHeatColumn; ++c) EXPECT_EQ(end[c], noise_free[c]);
  EXPECT_EQ(end[kTimeColumn], stepper.time());
  EXPECT_TRUE(std::isnan(end[kAerationColumn]));
}

// A stretched excitation lets a batch shorter than the smoothing filter needs run: its inputs
// are the first samples of the excitation of the shortest batch the filter accepts, and a
// batch long enough runs the same numbers whether or not it asks for one.
TEST(BatchStepper, AStretchedExcitationRunsShortBatchesAndChangesNoLongOne) {
  BatchConfig short_batch = config_with(nullptr, 20, 0.2);
  NormalGenerator refused;
  EXPECT_THROW(BatchStepper(short_batch, refused), RunError) << "the console's rule";
  short_batch.stretch_excitation = true;
  EXPECT_DOUBLE_EQ(excitation_span(short_batch), prbs_shortest_span(0.2));
  NormalGenerator randn, excitation;
  BatchStepper stepper(short_batch, randn);
  step_to_end(stepper);
  EXPECT_EQ(stepper.result().rows, 100u);
  const std::vector<std::vector<double>> z =
      prbs(short_batch.inputs1, prbs_shortest_span(0.2), 0.2, excitation);
  for (std::size_t k = 0; k < 100; ++k) {
    ASSERT_EQ(stepper.records().fg2[k], z[kAerationInput][k]) << k;
    ASSERT_EQ(stepper.records().pw2[k], z[kAgitatorPowerInput][k]) << k;
  }

  BatchConfig long_batch = config_with(nullptr, 60, 0.2);
  EXPECT_EQ(excitation_span(long_batch), 61.0);
  NormalGenerator plain_randn, stretched_randn;
  BatchStepper plain(long_batch, plain_randn);
  long_batch.stretch_excitation = true;
  BatchStepper stretched(long_batch, stretched_randn);
  step_to_end(plain);
  step_to_end(stretched);
  EXPECT_TRUE(plain.result().data == stretched.result().data);
}

// After interval j, `time()` and `state()` are the time and noise-free state that row j of the
// result starts from; `last_inputs()` are the inputs the records show for interval j.
TEST(BatchStepper, TimeStateAndLastInputsAgreeWithTheRecords) {
  NormalGenerator randn;
  BatchStepper stepper(config_with(), randn);
  EXPECT_EQ(stepper.time(), 0);
  EXPECT_EQ(stepper.intervals(), 120u);
  while (stepper.completed() + 1 < stepper.intervals()) {
    stepper.step();
    const double t = stepper.time();
    const State y = stepper.state();
    const ModelInputs in = stepper.last_inputs();
    const BatchRecords& rec = stepper.records();
    ASSERT_EQ(in.F, rec.Fd.back());
    ASSERT_EQ(in.fgg, rec.fg2.back());
    ASSERT_EQ(in.Fb, rec.flb.back());
    ASSERT_EQ(in.Fa, rec.fla.back());
    ASSERT_EQ(in.b == 1 ? in.Fc : 0, rec.flh.back());

    stepper.step();
    const auto row = stepper.sample(stepper.completed() - 1);
    ASSERT_EQ(row[kTimeColumn], t + kEps);
    ASSERT_EQ(row[kSubstrateColumn], y[0] + kEps);
    ASSERT_EQ(row[kVolumeColumn], y[4] + kEps);
  }
}

TEST(BatchStepper, SteppingPastTheEndAndReadingTooEarlyAreRefused) {
  NormalGenerator randn;
  BatchStepper stepper(config_with(nullptr, 60, 0.5), randn);
  EXPECT_THROW(stepper.result(), std::logic_error);
  step_to_end(stepper);
  EXPECT_THROW(stepper.step(), std::logic_error);
  EXPECT_EQ(stepper.completed(), stepper.intervals());
  EXPECT_NO_THROW(stepper.result());
}

TEST(BatchStepper, ReportsTheSolverWorkOfTheBatch) {
  NormalGenerator randn;
  BatchStepper stepper(config_with(), randn);
  SolverStatistics previous;
  while (!stepper.finished()) {
    stepper.step();
    const SolverStatistics now = stepper.solver_statistics();
    ASSERT_GT(now.steps, previous.steps) << "every interval takes at least one step";
    ASSERT_GT(now.model_calls, previous.model_calls);
    ASSERT_GE(now.jacobians, previous.jacobians);
    previous = now;
  }
  const SolverStatistics total = stepper.result().solver;
  EXPECT_EQ(total.steps, previous.steps);
  EXPECT_EQ(total.model_calls, previous.model_calls);
  EXPECT_EQ(total.jacobians, previous.jacobians);
  EXPECT_GT(total.jacobians, 0);
}

// One action at interval kActionInterval of a default batch, against its twin without it.
TEST(BatchStepper, ActionsReplaceTheChosenInputsAndAreRecorded) {
  constexpr std::size_t kActionInterval = 40;  // 0-based; the substrate is above 0.3 g/L here
  struct Case {
    const char* what;
    Change config_change;
    IntervalActions actions;
    // Expected model inputs of the interval: F, fgg, pww, Fc, b, tfl, Fb, Fa, d1, cab.
    std::array<double, 10> inputs;
    // Expected records: Fd, fg2, pw2, flc, flh, fla, flb.
    std::array<double, 7> records;
  };
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();  // "as the twin"
  const Case cases[] = {
      {"feed past the guard",
       nullptr,
       {.feed_rate = 0.05},
       {0.05, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN},
       {0.05, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}},
      {"aeration and agitation",
       nullptr,
       {.aeration = 9.5, .agitator_power = 25},
       {kNaN, 9.5, 25, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN},
       {kNaN, 9.5, 25, kNaN, kNaN, kNaN, kNaN}},
      {"hot water",
       nullptr,
       {.water_flow = -5},
       {kNaN, kNaN, kNaN, 5, 1, 1, kNaN, kNaN, kNaN, kNaN},
       {kNaN, kNaN, kNaN, 0, 5, kNaN, kNaN}},
      {"cold water with the temperature loop open",
       kTemperatureLoopOff,
       {.water_flow = 7},
       {kNaN, kNaN, kNaN, 7, 0, 1, kNaN, kNaN, kNaN, kNaN},
       {kNaN, kNaN, kNaN, 7, 0, kNaN, kNaN}},
      {"water stopped",
       nullptr,
       {.water_flow = 0},
       {kNaN, kNaN, kNaN, kEps, 0, 0, kNaN, kNaN, kNaN, kNaN},
       {kNaN, kNaN, kNaN, 0, 0, kNaN, kNaN}},
      {"acid alone under PID",
       nullptr,
       {.acid_flow = 1e-5},
       {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, 0, 1e-5, 1, 3},
       {kNaN, kNaN, kNaN, kNaN, kNaN, 1e-5, 0}},
      {"base with the pH loop off",
       kPhLoopOff,
       {.base_flow = 0.01},
       {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, 0.01, 0, 1, 3},
       {kNaN, kNaN, kNaN, kNaN, kNaN, 0, 0.01}},
  };
  for (const Case& c : cases) {
    Twins twins(config_with(c.config_change));
    BatchStepper &stepper = twins.stepper, &twin = twins.twin;
    twins.step_both(kActionInterval);
    ASSERT_GE(stepper.state()[0], 0.3) << "the guard would hold the feed at 0";
    stepper.step(c.actions);
    twin.step();

    const ModelInputs got = stepper.last_inputs(), base = twin.last_inputs();
    const std::array<double, 10> got_inputs = {got.F,   got.fgg, got.pww, got.Fc, got.b,
                                               got.tfl, got.Fb,  got.Fa,  got.d1, got.cab};
    const std::array<double, 10> twin_inputs = {base.F,   base.fgg, base.pww, base.Fc, base.b,
                                                base.tfl, base.Fb,  base.Fa,  base.d1, base.cab};
    for (std::size_t j = 0; j < got_inputs.size(); ++j) {
      const double want = std::isnan(c.inputs[j]) ? twin_inputs[j] : c.inputs[j];
      EXPECT_EQ(got_inputs[j], want) << c.what << ": model input " << j;
    }
    EXPECT_EQ(got.Tf, base.Tf) << c.what << ": no action sets the feed temperature";

    auto recorded = [](const BatchStepper& s) {
      const BatchRecords& r = s.records();
      return std::array<double, 7>{r.Fd.back(),  r.fg2.back(), r.pw2.back(), r.flc.back(),
                                   r.flh.back(), r.fla.back(), r.flb.back()};
    };
    const std::array<double, 7> got_records = recorded(stepper), twin_records = recorded(twin);
    for (std::size_t j = 0; j < got_records.size(); ++j) {
      const double want = std::isnan(c.records[j]) ? twin_records[j] : c.records[j];
      EXPECT_EQ(got_records[j], want) << c.what << ": record " << j;
    }
    const auto row = stepper.sample(kActionInterval);
    EXPECT_EQ(row[kFeedRateColumn], got_records[0] + kEps) << c.what;
    EXPECT_EQ(row[kAerationColumn], got_records[1] + kEps) << c.what;
    EXPECT_EQ(row[kAgitatorPowerColumn], got_records[2] + kEps) << c.what;
    EXPECT_EQ(row[kColdWaterFlowColumn], got_records[3] + kEps) << c.what;
    EXPECT_EQ(row[kHotWaterFlowColumn], got_records[4] + kEps) << c.what;
    EXPECT_EQ(row[kAcidFlowColumn], got_records[5] + kEps) << c.what;
    EXPECT_EQ(row[kBaseFlowColumn], got_records[6] + kEps) << c.what;
    EXPECT_NE(stepper.state(), twin.state()) << c.what << ": the plant did not move";
  }
}

TEST(BatchStepper, AFeedActionFeedsThePlant) {
  Twins twins(config_with());
  BatchStepper &fed = twins.stepper, &twin = twins.twin;
  fed.step({.feed_rate = 0.5});
  twin.step();
  EXPECT_EQ(twin.records().Fd[0], 0) << "the first interval is never fed by the loops";
  EXPECT_EQ(fed.records().Fd[0], 0.5);
  // 0.5 L/h for 0.5 h adds 0.25 L of feed; the volume's other terms are far smaller.
  EXPECT_NEAR(fed.state()[4] - twin.state()[4], 0.25, 0.01);
  EXPECT_GT(fed.state()[0], twin.state()[0]) << "the feed carries substrate in";
}

// A PID controller reads its own flow history, so the flows an agent applied enter its law:
// its velocity form adds each increment to the flow one sample back.
TEST(BatchStepper, ThePhControllerReadsTheAppliedFlows) {
  const BatchConfig config = config_with();
  Twins twins(config);
  BatchStepper &stepper = twins.stepper, &twin = twins.twin;
  twins.step_both(30);
  stepper.step({.acid_flow = 0, .base_flow = 0.02});  // sample 31
  stepper.step();                                     // sample 32
  twin.step();
  twin.step();
  const BatchRecords& r = stepper.records();
  ASSERT_EQ(r.flb[30], 0.02);
  const PhLoop& pc = config.ph;
  const std::array<double, 8> inpph = {32,      r.Er.back(), pc.Kca,  pc.ti_a,
                                       pc.td_a, pc.Kcb,      pc.ti_b, pc.td_b};
  const PhFlows expected = phcontv3(inpph, r.Er, r.phc, r.flb, r.fla, pc.a_gap);
  stepper.step();  // sample 33 doses what the law gave after sample 32
  twin.step();
  EXPECT_EQ(stepper.last_inputs().Fb, expected.Fb);
  EXPECT_EQ(stepper.last_inputs().Fa, expected.Fa);
  EXPECT_NEAR(expected.Fb, 0.02, 0.005) << "the law went on from the applied 0.02 L/h";
  EXPECT_LT(twin.last_inputs().Fb, 0.005) << "without the action the base flow stays small";
}

TEST(BatchStepper, RefusedActionsNameTheValueAndChangeNothing) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    IntervalActions actions;
    const char* named;
  };
  const Case cases[] = {
      {{.feed_rate = kNaN}, "feed_rate = NaN"},
      {{.aeration = -1}, "aeration = -1"},
      {{.agitator_power = kInf}, "agitator_power = Inf"},
      {{.water_flow = kInf}, "water_flow = Inf"},
      {{.water_flow = kNaN}, "water_flow = NaN"},
      {{.acid_flow = -1e-5}, "acid_flow = -1e-05"},
      {{.base_flow = -kInf}, "base_flow = -Inf"},
  };
  const BatchConfig config = config_with();
  NormalGenerator twin_randn;
  BatchStepper twin(config, twin_randn);
  for (int k = 0; k < 4; ++k) twin.step();
  for (const Case& c : cases) {
    NormalGenerator randn;
    BatchStepper stepper(config, randn);
    for (int k = 0; k < 3; ++k) stepper.step();
    try {
      stepper.step(c.actions);
      ADD_FAILURE() << "accepted " << c.named;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
    EXPECT_EQ(stepper.completed(), 3u);
    stepper.step();
    EXPECT_EQ(stepper.state(), twin.state()) << c.named;
    EXPECT_EQ(stepper.records().Fd.size(), 4u);
  }
}

// An interval that fails leaves the batch as it was before it: the records stay whole and the
// batch can be read and stepped on.
TEST(BatchStepper, AFailedIntervalLeavesTheBatchAsItWas) {
  Twins twins(config_with());
  BatchStepper &stepper = twins.stepper, &twin = twins.twin;
  twins.step_both(5);
  // An absurd feed rate makes the model's right-hand side overflow at the interval's start
  // (the substrate fed per hour, 600 g/L times the rate, is beyond the largest double).
  EXPECT_THROW(stepper.step({.feed_rate = 1e308}), RunError);
  EXPECT_EQ(stepper.completed(), 5u);
  EXPECT_EQ(stepper.last_inputs().F, twin.last_inputs().F);
  const BatchRecords& r = stepper.records();
  for (std::size_t size :
       {r.Fd.size(), r.fg2.size(), r.phc.size(), r.err.size(), r.fla.size(), r.flh.size()}) {
    EXPECT_EQ(size, 5u);
  }
  while (!twin.finished()) {
    stepper.step();
    twin.step();
  }
  EXPECT_TRUE(stepper.result().data == twin.result().data);
}

TEST(BatchStepper, PreparationErrorsComeFromTheConstructor) {
  const Change no_profile = [](std::vector<Value>& in) { in[10] = Value(); };
  NormalGenerator randn;
  try {
    BatchStepper stepper(config_with(no_profile), randn);
    FAIL() << "expected the undefined-variable error for the profile";
  } catch (const RunError& e) {
    EXPECT_NE(std::string(e.what()).find("\"prof\""), std::string::npos) << e.what();
  }
  EXPECT_THROW(BatchStepper(config_with(nullptr, 58.2, 0.2), randn), RunError)
      << "too short for the excitation's filter";
}

// An unknown pH controller type records no dosing: the batch runs to its end, and every read
// of its rows is the undefined-variable error naming the acid flow.
TEST(BatchStepper, AnUnknownControllerTypeFailsWhenARowIsRead) {
  NormalGenerator randn;
  BatchStepper stepper(config_with([](std::vector<Value>& in) { in[9] = Value::scalar(2); }),
                       randn);
  stepper.step({.acid_flow = 1e-5});
  step_to_end(stepper);
  for (const std::function<void()>& read :
       std::vector<std::function<void()>>{[&] { stepper.sample(0); }, [&] { stepper.result(); }}) {
    try {
      read();
      ADD_FAILURE() << "expected the undefined-variable error";
    } catch (const RunError& e) {
      EXPECT_NE(std::string(e.what()).find("\"fla\""), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace kelvora
