#include "campaign/batch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "campaign/testing_campaign.h"
#include "runtime/value.h"
#include "sim/batch_run.h"
#include "sim/testing_driver_inputs.h"

namespace kelvora::campaign {
namespace {

using testing::short_config;

TEST(SimulateBatch, WithoutASeedIsTheConsoleDriversBatchPlusTheFaultLabel) {
  const CampaignConfig config = short_config({"input_fault.enabled=true"});
  NormalGenerator console;
  const BatchResult expected = run_batch(config.batch, console);

  const BatchRun run = simulate_batch(config, std::nullopt, 5);
  ASSERT_TRUE(run.ok) << run.reason;
  EXPECT_FALSE(run.seed);
  ASSERT_EQ(run.table.rows, expected.rows);
  const std::vector<double> first18(run.table.data.begin(),
                                    run.table.data.begin() + expected.data.size());
  EXPECT_EQ(first18, expected.data);
}

// The entry form's fault is labelled with its catalogue id on exactly the samples of its
// window and listed with its target; a batch without it is labelled 0 throughout. The
// default window, 60 h to 200 h at 0.2 h, holds samples 300 to 1000 (the intervals starting
// at 59.8 h to 199.8 h).
TEST(SimulateBatch, TheFaultColumnMarksTheEntryFormFaultsWindowWithItsCatalogueId) {
  struct Case {
    std::vector<std::string> fault;  // settings of the input_fault table
    int id;                          // 0: no fault
    std::string_view target;
  };
  for (const Case& c : {
           Case{{"input_fault.enabled=true"}, fault_id(FaultKind::kInputStep), "feed_rate"},
           Case{{"input_fault.enabled=true", "input_fault.type=ramp",
                 "input_fault.variable=agitator_power"},
                fault_id(FaultKind::kInputRamp),
                "agitator_power"},
           Case{{}, 0, ""},
       }) {
    SCOPED_TRACE(c.id);
    std::vector<std::string> settings = {"batch.time=210", "batch.sampling=0.2"};
    settings.insert(settings.end(), c.fault.begin(), c.fault.end());
    const BatchRun run = simulate_batch(short_config(settings), 1, 0);
    ASSERT_TRUE(run.ok) << run.reason;
    ASSERT_EQ(run.table.rows, 1050u);
    for (std::size_t row = 0; row < run.table.rows; ++row) {
      const std::size_t sample = row + 1;
      ASSERT_EQ(run.table(row, kFaultColumn), sample >= 300 && sample <= 1000 ? c.id : 0)
          << "sample " << sample;
    }
    ASSERT_EQ(run.faults.size(), c.id == 0 ? 0u : 1u);
    if (c.id != 0) {
      EXPECT_EQ(run.faults[0]["target"], c.target);
    }
  }
}

TEST(SimulateBatch, TheSeedAndIndexAloneDecideTheNumbers) {
  const CampaignConfig config = short_config();
  const BatchRun a = simulate_batch(config, 11, 4);
  const BatchRun again = simulate_batch(config, 11, 4);
  EXPECT_EQ(a.seed, again.seed);
  EXPECT_EQ(a.table.data, again.table.data);
  for (auto [seed, index] : {std::pair{11ULL, 5ULL}, {12ULL, 4ULL}}) {
    const BatchRun other = simulate_batch(config, seed, index);
    EXPECT_NE(other.seed, a.seed);
    EXPECT_NE(other.table.data, a.table.data) << "seed " << seed << " index " << index;
  }
}

TEST(SimulateBatch, CountsTheSolversWork) {
  const BatchRun run = simulate_batch(short_config(), 2, 0);
  ASSERT_TRUE(run.ok) << run.reason;
  EXPECT_EQ(run.intervals_run, run.table.rows);
  EXPECT_GE(run.solver.steps, static_cast<long>(run.intervals_run))
      << "a step per interval at least";
  EXPECT_GT(run.solver.model_calls, run.solver.steps);
  EXPECT_GT(run.solver.jacobians, 0);
}

TEST(SimulateBatch, AStopRequestAbandonsTheBatch) {
  const std::atomic<bool> stop{true};
  const BatchRun run = simulate_batch(short_config(), 2, 0, &stop);
  EXPECT_TRUE(run.stopped);
  EXPECT_FALSE(run.ok);
  EXPECT_TRUE(run.reason.empty());
  EXPECT_EQ(run.table.rows, 0u);
  EXPECT_EQ(run.intervals_run, 0u);
}

TEST(SimulateBatch, ASolverFailureComesBackAsAFailedRun) {
  // An empty vessel is refused before any work now; aeration so low that the excitation
  // drives it below zero fails some batches of seed 0 in the solver.
  const CampaignConfig config = short_config(testing::kSometimesFailing);
  BatchRun run;
  for (std::uint64_t k = 0; k < 12 && (run.ok || k == 0); ++k) run = simulate_batch(config, 0, k);
  EXPECT_FALSE(run.ok);
  EXPECT_TRUE(run.seed);
  EXPECT_FALSE(run.reason.empty());
  EXPECT_FALSE(run.stopped);
  EXPECT_EQ(run.table.rows, 0u);
}

}  // namespace
}  // namespace kelvora::campaign

// Twin batches: one with a fault, one without, from the same streams.
namespace kelvora::campaign {
namespace {

// A short batch keeps the twin comparisons quick: 100 h at 0.2 h, 500 samples, long enough
// for the excitation's filter and for the culture to grow into its feeding phase. The
// dialogue's defaults otherwise (PID pH control, closed temperature loop, ramp feed profile).
constexpr double kHours = 100;
constexpr double kStep = 0.2;
constexpr double kEps = 2.220446049250313e-16;  // 2^-52, added to every result entry

BatchConfig short_batch() {
  const std::vector<double> entry_fault = {0, 3, 1, -30, -0.005, 60, 200};  // switched off
  std::vector<Value> inputs = test_support::dialogue_driver_inputs(kHours, kStep);
  inputs[test_support::kFaultinfoInput] = Value::row(entry_fault);
  return batch_config(inputs, true);
}

// Every result column's truth is kept, so the tests see the process beside the record.
std::vector<std::size_t> all_measured_columns() {
  std::vector<std::size_t> columns;
  for (std::size_t c = kTimeColumn + 1; c < kelvora::kResultColumns; ++c) columns.push_back(c);
  return columns;
}

struct Observed {
  struct {
    std::vector<std::vector<double>> columns;
    nlohmann::json faults;
  } batch;

  const std::vector<double>& column(std::string_view name) const {
    return batch.columns[*measured_column(name)];
  }
  const std::vector<double>& truth(std::string_view name) const {
    return batch.columns[kelvora::kResultColumns + *measured_column(name)];  // after `fault`
  }
  const std::vector<double>& labels() const { return batch.columns[kelvora::kResultColumns]; }
};

Observed run(std::vector<FaultSetting> faults, const MeasurementSettings& measurements = {}) {
  // The same streams for every run: twins.
  ScenarioBatch batch({short_batch(), kStandardModelParameters, std::move(faults)}, measurements,
                      all_measured_columns(), BatchStreams{});
  while (!batch.stepper().finished()) batch.stepper().step();
  const BatchTable table = batch.table();
  std::vector<std::vector<double>> columns(table.columns());
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const auto first = table.data.begin() + static_cast<std::ptrdiff_t>(c * table.rows);
    columns[c].assign(first, first + static_cast<std::ptrdiff_t>(table.rows));
  }
  return {{std::move(columns), batch.faults_json()}};
}

// Whether sample k (0-based, the interval that ends at (k + 1) * step) lies in [start, end]
// in the console window's sense: its interval ends inside the window.
bool inside(std::size_t k, double start, double end) {
  const double interval_end = static_cast<double>(k + 1) * kStep;
  return interval_end >= start - 1e-9 && interval_end <= end + 1e-9;
}

std::size_t first_inside(double start) {
  std::size_t k = 0;
  while (!inside(k, start, kHours)) ++k;
  return k;
}

void expect_labels(const Observed& faulty, int id, double start, double end) {
  const std::vector<double>& labels = faulty.labels();
  for (std::size_t k = 0; k < labels.size(); ++k) {
    ASSERT_EQ(labels[k], inside(k, start, end) ? id : 0) << "sample " << k;
  }
}

constexpr double kStart = 40, kEnd = 60;

TEST(TwinBatches, SensorFaultsOnUnreadColumnsChangeOnlyTheirColumnInTheirWindow) {
  const Observed twin = run({});
  struct Case {
    FaultKind kind;
    std::string_view target;
    double magnitude;
  };
  for (const Case& c :
       {Case{FaultKind::kSensorBias, "co2", 0.25}, Case{FaultKind::kSensorDrift, "biomass", 0.01},
        Case{FaultKind::kSensorStuck, "dissolved_oxygen", 0},
        Case{FaultKind::kSensorNoise, "penicillin", 0.05},
        Case{FaultKind::kSensorBias, "aeration", -1.5}}) {
    SCOPED_TRACE(std::string(fault_info(c.kind).name) + " on " + std::string(c.target));
    const Observed faulty = run({{c.kind, std::string(c.target), kStart, kEnd, c.magnitude}});
    expect_labels(faulty, fault_id(c.kind), kStart, kEnd);
    // Nothing else moves: every other column, every truth.
    for (std::size_t col = 0; col < faulty.batch.columns.size(); ++col) {
      if (col == kelvora::kResultColumns || col == *measured_column(c.target)) continue;
      EXPECT_EQ(faulty.batch.columns[col], twin.batch.columns[col]) << "column " << col;
    }
    const std::vector<double>& got = faulty.column(c.target);
    const std::vector<double>& normal = twin.column(c.target);
    const std::size_t first = first_inside(kStart);
    double sum_sq = 0;
    double in_window = 0;
    for (std::size_t k = 0; k < got.size(); ++k) {
      if (!inside(k, kStart, kEnd)) {
        EXPECT_EQ(got[k], normal[k]) << k;
        continue;
      }
      ++in_window;
      const double drift_hours = static_cast<double>(k - first + 1) * kStep;
      const double change = got[k] - normal[k];
      switch (c.kind) {
        case FaultKind::kSensorBias:
          EXPECT_NEAR(change, c.magnitude, 1e-12) << k;
          break;
        case FaultKind::kSensorDrift:
          EXPECT_NEAR(change, c.magnitude * drift_hours, 1e-12) << k;
          break;
        case FaultKind::kSensorStuck:
          EXPECT_EQ(got[k], normal[first]) << k;
          break;
        default:
          sum_sq += change * change;
          break;
      }
    }
    if (c.kind == FaultKind::kSensorNoise) {
      // 100 samples of extra noise: their spread is the magnitude within 30%.
      EXPECT_NEAR(std::sqrt(sum_sq / in_window), c.magnitude, 0.3 * c.magnitude);
    }
  }
}

TEST(TwinBatches, TemperatureSensorFaultReachesTheTemperatureLoop) {
  // The loop acts on a reading 0.5 K high, so it cools the broth until the reading is at its
  // set point: the true temperature settles about 0.5 K below its twin's, while the record
  // shows the faulty reading. (A bias past the loop's 1 K heating band would set it
  // switching between hot and cold water instead.)
  const Observed twin = run({});
  const Observed faulty = run({{FaultKind::kSensorBias, "temperature", kStart, 80, 0.5}});
  expect_labels(faulty, fault_id(FaultKind::kSensorBias), kStart, 80);
  const std::vector<double>& truth = faulty.truth("temperature");
  const std::vector<double>& normal = twin.truth("temperature");
  const std::size_t first = first_inside(kStart);
  for (std::size_t k = 0; k <= first; ++k) ASSERT_EQ(truth[k], normal[k]) << k;
  // Mean offset over 60 h to 80 h, long after the loop has answered.
  double offset = 0;
  const std::size_t from = first_inside(60), to = first_inside(80);
  for (std::size_t k = from; k < to; ++k) {
    offset += (truth[k] - normal[k]) / static_cast<double>(to - from);
    EXPECT_NEAR(faulty.column("temperature")[k] - truth[k], 0.5, 1e-9) << k;
  }
  EXPECT_NEAR(offset, -0.5, 0.1);
  EXPECT_NE(faulty.column("cold_water_flow"), twin.column("cold_water_flow"));
}

TEST(TwinBatches, ActuatorProcessAndInputFaultsMoveTheProcessFromTheirStart) {
  const Observed twin = run({});
  struct Case {
    FaultKind kind;
    std::string_view target;
    double magnitude;
    std::string_view moved;  // a true column the fault must move
    int direction;           // sign of faulty minus normal at the window's end; 0: just moved
  };
  for (const Case& c : {
           Case{FaultKind::kFeedPumpLoss, "feed_rate", 0.8, "volume", -1},
           Case{FaultKind::kFeedPumpStuck, "feed_rate", 0, "volume", 0},
           Case{FaultKind::kAerationLoss, "aeration", 0.7, "dissolved_oxygen", -1},
           Case{FaultKind::kAgitationLoss, "agitator_power", 0.7, "dissolved_oxygen", -1},
           Case{FaultKind::kCoolingValveLoss, "cold_water_flow", 1, "temperature", 1},
           Case{FaultKind::kCoolingValveStuck, "cold_water_flow", 0, "temperature", 0},
           Case{FaultKind::kKineticStep, "mux", -40, "biomass", -1},
           Case{FaultKind::kInputStep, "aeration", -50, "dissolved_oxygen", -1},
           Case{FaultKind::kInputRamp, "agitator_power", -100, "dissolved_oxygen", -1},
       }) {
    SCOPED_TRACE(std::string(fault_info(c.kind).name));
    const Observed faulty = run({{c.kind, std::string(c.target), kStart, kEnd, c.magnitude}});
    expect_labels(faulty, fault_id(c.kind), kStart, kEnd);
    const std::size_t first = first_inside(kStart);
    // Up to the first faulty sample's row (the state at the start of its interval) the two
    // batches agree on every truth, and on every record but the faulted input series.
    for (std::size_t col = 0; col < faulty.batch.columns.size(); ++col) {
      if (col == kelvora::kResultColumns) continue;
      if (fault_info(c.kind).action == FaultAction::kInput &&
          (col == *measured_column(c.target) ||
           col == kelvora::kResultColumns + *measured_column(c.target))) {
        continue;
      }
      for (std::size_t k = 0; k <= first; ++k) {
        ASSERT_EQ(faulty.batch.columns[col][k], twin.batch.columns[col][k])
            << "column " << col << " sample " << k;
      }
    }
    const std::vector<double>& got = faulty.truth(c.moved);
    const std::vector<double>& normal = twin.truth(c.moved);
    const std::size_t end = first_inside(kEnd);
    if (c.direction == 0) {
      EXPECT_NE(std::vector<double>(got.begin() + first + 1, got.begin() + end + 1),
                std::vector<double>(normal.begin() + first + 1, normal.begin() + end + 1));
    } else {
      EXPECT_GT(c.direction * (got[end] - normal[end]), 0) << got[end] << " vs " << normal[end];
    }
    // An actuator's record keeps what the loops commanded until the process answers.
    if (fault_info(c.kind).action == FaultAction::kActuator) {
      EXPECT_EQ(faulty.column(c.target)[first], twin.column(c.target)[first]);
    }
  }
}

TEST(TwinBatches, InputStepShowsInItsSeriesByItsSize) {
  const Observed twin = run({});
  const Observed faulty = run({{FaultKind::kInputStep, "aeration", kStart, kEnd, -30}});
  const std::vector<double>& got = faulty.column("aeration");
  const std::vector<double>& normal = twin.column("aeration");
  for (std::size_t k = 0; k < got.size(); ++k) {
    // 2^-52 is added to every entry after the fault: compare without it.
    const double expected = inside(k, kStart, kEnd) ? (normal[k] - kEps) * 0.7 + kEps : normal[k];
    EXPECT_NEAR(got[k], expected, 1e-12) << k;
  }
}

TEST(Measurements, AssaysReportTheTruthAfterTheirDelay) {
  MeasurementSettings m;
  m.assays = {{*measured_column("biomass"), 4.0, 1.0, 0.0}};
  const Observed r = run({}, m);
  const std::vector<double>& biomass = r.column("biomass");
  const std::vector<double>& truth = r.truth("biomass");
  const std::vector<double>& time = r.batch.columns[kTimeColumn];
  std::size_t reported = 0;
  for (std::size_t k = 0; k < biomass.size(); ++k) {
    if (std::isnan(biomass[k])) continue;
    ++reported;
    // Reported 1 h (5 samples) after it was taken, at a multiple of 4 h.
    ASSERT_GE(k, 5u);
    EXPECT_EQ(biomass[k], truth[k - 5]);
    EXPECT_NEAR(std::remainder(time[k - 5], 4.0), 0, 1e-6);
  }
  EXPECT_EQ(reported, 25u);  // taken at 0, 4, ..., 96 h; the last reported at 97 h
}

TEST(Measurements, NoiseOffGivesTheTrueValuesAndNoiseOnDiffersOnlyByNoise) {
  MeasurementSettings quiet;
  quiet.noise = false;
  const Observed r = run({}, quiet);
  for (std::size_t c = kTimeColumn + 1; c < kelvora::kResultColumns; ++c) {
    EXPECT_EQ(r.batch.columns[c], r.batch.columns[kelvora::kResultColumns + c]) << c;
  }
  const Observed noisy = run({});
  EXPECT_EQ(noisy.truth("co2"), r.column("co2"));
  EXPECT_NE(noisy.column("co2"), r.column("co2"));
  EXPECT_EQ(noisy.column("biomass"), r.column("biomass"));
}

}  // namespace
}  // namespace kelvora::campaign

namespace kelvora::campaign {
namespace {

// A short batch: 70 h at 0.5 h.
const std::string kShortBatch = "[batch]\ntime = 70.0\nsampling = 0.5\n";
constexpr std::uint64_t kRowsSeed = 20261217;

// Same bits, so that NaN (an assay's empty sample) equals NaN and -0 differs from 0.
bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

struct RunningRowsCase {
  std::string name;
  std::string scenario;
};

void PrintTo(const RunningRowsCase& c, std::ostream* out) {
  *out << c.name;
}

class RunningRows : public ::testing::TestWithParam<RunningRowsCase> {};

// Each row read right after its interval ran is the finished table's row: measurement and
// sensor faults act on a row only through the rows before it, and their draws do not depend
// on how far the batch has run.
TEST_P(RunningRows, EqualTheFinishedTable) {
  ScenarioBatch batch(parse_config(kShortBatch + GetParam().scenario, "test"), kRowsSeed);
  std::vector<std::vector<double>> rows;
  while (!batch.stepper().finished()) {
    batch.stepper().step();
    rows.push_back(batch.row(batch.stepper().completed() - 1));
  }
  const BatchTable table = batch.table();
  ASSERT_EQ(rows.size(), table.rows);
  for (std::size_t k = 0; k < table.rows; ++k) {
    ASSERT_EQ(rows[k].size(), table.columns());
    for (std::size_t c = 0; c < table.columns(); ++c)
      ASSERT_TRUE(same_bits(rows[k][c], table(k, c))) << "row " << k << " column " << c;
  }
  EXPECT_THROW(batch.row(table.rows), std::out_of_range);
}

// A sample is known as soon as the interval it ends has run, before the row that starts there:
// its time and measured state are that row's (as computed: without the 2^-52 the row adds,
// so within rounding of it), its inputs NaN until the next interval starts. The end of the
// last interval is no row: its state is the noise-free end state.
TEST_P(RunningRows, SamplesAreTheRowsAtTheirIntervalsEnd) {
  ScenarioBatch batch(parse_config(kShortBatch + GetParam().scenario, "test"), kRowsSeed);
  std::vector<MeasurementPlan::Row> samples = {batch.sample(0)};
  while (!batch.stepper().finished()) {
    batch.stepper().step();
    samples.push_back(batch.sample(batch.stepper().completed()));
    EXPECT_THROW(batch.sample(batch.stepper().completed() + 1), std::out_of_range);
  }
  const BatchTable table = batch.table();
  ASSERT_EQ(samples.size(), table.rows + 1);
  for (std::size_t k = 0; k < table.rows; ++k) {
    const MeasurementPlan::Row& sample = samples[k];
    for (std::size_t c = 0; c < kelvora::kResultColumns; ++c) {
      const bool input = (c >= kelvora::kAerationColumn && c < kelvora::kSubstrateColumn) ||
                         c > kelvora::kHeatColumn;
      if (input) {
        ASSERT_TRUE(std::isnan(sample[c])) << "sample " << k << " column " << c;
      } else if (std::isnan(table(k, c))) {
        ASSERT_TRUE(std::isnan(sample[c])) << "sample " << k << " column " << c;
      } else {
        ASSERT_NEAR(sample[c], table(k, c), 4 * kEps * std::max(1.0, std::abs(table(k, c))))
            << "sample " << k << " column " << c;
      }
    }
  }
  const MeasurementPlan::Row& end = samples.back();
  EXPECT_DOUBLE_EQ(end[kelvora::kTimeColumn], batch.stepper().time());
  EXPECT_EQ(end[kelvora::kVolumeColumn], batch.stepper().state()[4]);
  EXPECT_EQ(batch.sample(0)[kelvora::kTimeColumn], 0.0) << "as computed: no 2^-52";
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, RunningRows,
    ::testing::Values(
        RunningRowsCase{"plain", ""},
        RunningRowsCase{"assays_noise_truth",
                        "[measurements]\nsd = { temperature = 0.05 }\n"
                        "[measurements.assays.biomass]\ninterval = 4.0\ndelay = 1.5\nsd = 0.05\n"
                        "[measurements.assays.penicillin]\ninterval = 6.0\nsd = 0.01\n"
                        "[output]\ntruth = true\n"},
        RunningRowsCase{"stuck_sensor_and_sensor_noise",
                        "[[faults]]\nkind = \"sensor-stuck\"\ntarget = \"co2\"\nstart = 5.0\n"
                        "end = 20.0\n[[faults]]\nkind = \"sensor-noise\"\ntarget = \"ph\"\n"
                        "start = 30.0\nmagnitude = 0.02\n[output]\ntruth = true\n"},
        RunningRowsCase{"noise_off_with_actuator_fault",
                        "[measurements]\nnoise = false\n[[faults]]\nkind = \"feed-pump-loss\"\n"
                        "start = 10.0\nend = 40.0\nmagnitude = 0.5\n[output]\ntruth = true\n"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kelvora::campaign
