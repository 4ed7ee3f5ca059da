#include "campaign/scenario.h"

#include <cmath>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "campaign/batch.h"
#include "campaign/config.h"
#include "campaign/measurements.h"
#include "sim/disturbances.h"

namespace kelvora::campaign {
namespace {

using ::testing::HasSubstr;

// A short batch: 70 h at 0.5 h.
const std::string kShortBatch = "[batch]\ntime = 70.0\nsampling = 0.5\n";
constexpr std::uint64_t kSeed = 20261217;

BatchRun run(const std::string& scenario, std::uint64_t seed = kSeed) {
  return simulate_batch(parse_config(kShortBatch + scenario, "test"), seed, 0);
}

std::vector<double> column(const BatchRun& run, std::string_view name) {
  std::size_t c = 0;
  while (c < kBatchColumns && kColumns[c].name != name) ++c;
  if (c == kBatchColumns) {
    c = kBatchColumns;
    while (run.table.extra_columns[c - kBatchColumns] != name) ++c;
  }
  const auto first = run.table.data.begin() + static_cast<std::ptrdiff_t>(c * run.table.rows);
  return {first, first + static_cast<std::ptrdiff_t>(run.table.rows)};
}

TEST(Variation, RecordedDrawsAreTheAppliedValuesAndRepeatWithTheSeed) {
  const std::string variation =
      "[variation]\ninitial.biomass = { normal = [0.0, 0.02], clip = [0.01, 1.0] }\n"
      "kinetics.mux = { normal = [0.0, 0.05], relative = true }\n[output]\ntruth = true\n"
      "[measurements.assays.biomass]\ninterval = 4.0\n";
  const BatchRun a = run(variation);
  const BatchRun again = run(variation);
  const BatchRun other = run(variation, kSeed + 1);
  ASSERT_TRUE(a.ok) << a.reason;
  EXPECT_EQ(a.variation, again.variation);
  EXPECT_EQ(a.table.data.size(), again.table.data.size());
  EXPECT_NE(a.variation, other.variation);
  // The drawn initial biomass is the batch's first biomass record (plus the file's 2^-52).
  const double biomass = a.variation["initial.biomass"]["value"];
  EXPECT_NEAR(column(a, "biomass_true")[0], biomass, 1e-15);
  EXPECT_EQ(a.variation["initial.biomass"]["configured"], 0.1);
  EXPECT_NE(biomass, 0.1);
  EXPECT_EQ(a.variation["kinetics.mux"]["configured"], 0.092);
  // Variation draws from its own stream: the excitation is the unvaried batch's, while the
  // process it drives has moved.
  const BatchRun plain =
      run("[output]\ntruth = true\n[measurements.assays.biomass]\ninterval = 4.0\n");
  for (std::string_view input : {"aeration", "agitator_power", "feed_temperature"}) {
    EXPECT_EQ(column(a, input), column(plain, input)) << input;
  }
  EXPECT_NE(column(a, "biomass_true"), column(plain, "biomass_true"));
}

TEST(Variation, AnInputLevelMovesItsSeries) {
  const BatchRun plain = run("");
  const BatchRun raised = run("[variation]\ninputs.aeration = { uniform = [2.0, 2.0] }\n");
  EXPECT_EQ(raised.variation["inputs.aeration"]["value"], 8.6 + 2.0);
  const std::vector<double> low = column(plain, "aeration"), high = column(raised, "aeration");
  double mean_shift = 0;
  for (std::size_t k = 0; k < low.size(); ++k) mean_shift += (high[k] - low[k]) / low.size();
  EXPECT_NEAR(mean_shift, 2.0, 0.5);
}

TEST(Variation, ADrawTheBatchCannotUseFailsThatBatchWithTheDrawRecorded) {
  const BatchRun r = run("[variation]\ninitial.volume = { uniform = [-200.0, -200.0] }\n");
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.reason.empty());
  EXPECT_EQ(r.variation["initial.volume"]["value"], -100.0);
}

TEST(Scenario, RefusalsNameTheKeyAndTheSource) {
  struct Case {
    std::string toml, message;
  };
  for (const Case& c : {
           Case{"[variation]\nbatch.time = { normal = [0, 1] }\n", "variation.batch.time"},
           Case{"[variation]\nkinetics.growth = { normal = [0, 1] }\n", "kinetics.growth"},
           Case{"[variation]\ninputs.aeraton = { normal = [0, 1] }\n", "inputs.aeraton"},
           Case{"[variation]\nph_control.controller = { normal = [0, 1] }\n",
                "ph_control.controller"},
           Case{"[output]\ntruht = true\n", "output.truht"},
           Case{"[measurements.assays.biomass]\ninterval = 0.2\n", "interval"},
           Case{"[input_fault]\nenabled = true\nstart = 20.0\nend = 40.0\n[[faults]]\n"
                "kind = \"sensor-bias\"\ntarget = \"co2\"\nstart = 30.0\nmagnitude = 1.0\n",
                "faults[1]"},
           Case{"[[faults]]\nkind = \"sensor-bias\"\ntarget = \"co2\"\nstart = 30.0\n"
                "end = 80.0\nmagnitude = 1.0\n",
                "faults[1].end"},
           Case{"[fault]\nkind = \"sensor-bias\"\n", "unknown table"},
       }) {
    try {
      parse_config(kShortBatch + c.toml, "test");
      ADD_FAILURE() << "accepted: " << c.toml;
    } catch (const ConfigError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.toml;
      EXPECT_THAT(e.what(), HasSubstr("test")) << e.what();
    }
  }
}

TEST(Scenario, TheEffectiveConfigurationKeepsTheScenario) {
  const std::string scenario =
      "[[faults]]\nkind = \"sensor-bias\"\ntarget = \"co2\"\nstart = 30.0\nmagnitude = 1.0\n"
      "[variation]\ninitial.biomass = { normal = [0.0, 0.01] }\n";
  const CampaignConfig config = parse_config(kShortBatch + scenario, "test");
  const nlohmann::json json = effective_json(config);
  EXPECT_EQ(json["faults"][0]["kind"], "sensor-bias");
  EXPECT_EQ(json["variation"]["initial"]["biomass"]["normal"][1], 0.01);
  // The printed configuration reads back to the same scenario.
  const CampaignConfig again = parse_config(effective_toml(config), "again");
  EXPECT_EQ(effective_json(again), json);
}

}  // namespace
}  // namespace kelvora::campaign

// How the faults of a batch act on it, each at its fault point.
namespace kelvora::campaign {
namespace {

constexpr double kStep = 0.2;
constexpr std::size_t kSamples = 100;  // 20 h

// Rows of the excited series, each a slow wave around its level so no two samples match.
std::vector<std::vector<double>> wavy_series() {
  const std::array<double, 6> level = {8.6, 30, 0.0426, 296, 5, 298};
  std::vector<std::vector<double>> z(6, std::vector<double>(kSamples));
  for (std::size_t r = 0; r < 6; ++r) {
    for (std::size_t k = 0; k < kSamples; ++k) {
      z[r][k] = level[r] * (1 + 0.1 * std::sin(0.3 * static_cast<double>(k) + r));
    }
  }
  return z;
}

TEST(InputFaults, MatchTheConsoleFaultInsideTheWindow) {
  // A step and a ramp on every input series, against the console program's own fault on the
  // same series: equal everywhere (the series stay above 0, so the floor never acts).
  for (const FaultKind kind : {FaultKind::kInputStep, FaultKind::kInputRamp}) {
    for (std::size_t row = 0; row < kInputSeriesNames.size(); ++row) {
      std::vector<std::vector<double>> z = wavy_series();
      std::vector<double> console = z[row];
      const double magnitude = kind == FaultKind::kInputStep ? -30 : 2.5;
      const FaultSetting fault{kind, std::string(kInputSeriesNames[row]), 6, 12, magnitude};
      apply_input_faults(std::span(&fault, 1), z, kStep);
      const Fault console_fault{1,
                                static_cast<double>(row + 1),
                                kind == FaultKind::kInputStep ? 1.0 : 0.0,
                                magnitude,
                                magnitude,
                                6,
                                12};
      apply_fault(console, console_fault, kStep);
      EXPECT_EQ(z[row], console) << kInputSeriesNames[row];
      const std::vector<std::vector<double>> untouched = wavy_series();
      for (std::size_t other = 0; other < 6; ++other) {
        if (other == row) continue;
        EXPECT_EQ(z[other], untouched[other]);
      }
    }
  }
}

TEST(InputFaults, FloorOnlyInsideTheirWindow) {
  std::vector<std::vector<double>> z = wavy_series();
  z[2].assign(kSamples, -1.0);  // a feed series below 0 everywhere
  const FaultSetting fault{FaultKind::kInputStep, "feed_rate", 6, 12, -50};
  apply_input_faults(std::span(&fault, 1), z, kStep);
  const SampleWindow w = sample_window(fault, kStep, kSamples);
  for (std::size_t k = 0; k < kSamples; ++k) {
    EXPECT_EQ(z[2][k], w.contains(k) ? 0.00001 : -1.0) << k;
  }
}

TEST(SensorReadings, ActOnTheirColumnInsideTheWindowOnly) {
  // Readings of a temperature rising 0.1 K per sample, through each sensor fault.
  struct Case {
    FaultKind kind;
    double magnitude;
  };
  for (const Case& c : {Case{FaultKind::kSensorBias, 1.5}, Case{FaultKind::kSensorDrift, 0.5},
                        Case{FaultKind::kSensorStuck, 0}, Case{FaultKind::kSensorNoise, 0.3}}) {
    const FaultSetting setting{c.kind, "temperature", 4, 8, c.magnitude};
    NormalGenerator draws, reference;
    BatchFaults faults({setting}, kStep, kSamples, draws);
    const SampleWindow w = sample_window(setting, kStep, kSamples);
    const double first_value = 298 + 0.1 * static_cast<double>(w.first);
    for (std::size_t k = 0; k < kSamples; ++k) {
      const double value = 298 + 0.1 * static_cast<double>(k);
      // pH is never touched by a temperature sensor.
      EXPECT_EQ(faults.reading(kPhColumn, k, 5.0), 5.0);
      const double read = faults.reading(kTemperatureColumn, k, value);
      if (!w.contains(k)) {
        EXPECT_EQ(read, value) << k;
        continue;
      }
      const double n = static_cast<double>(k - w.first + 1);
      switch (c.kind) {
        case FaultKind::kSensorBias:
          EXPECT_EQ(read, value + 1.5);
          break;
        case FaultKind::kSensorDrift:
          EXPECT_DOUBLE_EQ(read, value + 0.5 * n * kStep);
          break;
        case FaultKind::kSensorStuck:
          EXPECT_EQ(read, first_value);
          break;
        default:
          EXPECT_EQ(read, value + 0.3 * reference.next());
          break;
      }
    }
  }
}

TEST(SensorRecord, MatchesTheLoopReadingsAndSkipsMissingReadings) {
  const std::vector<FaultSetting> settings = {
      {FaultKind::kSensorStuck, "biomass", 2, 6, 0},
      {FaultKind::kSensorDrift, "co2", 1, 3, 0.2},
  };
  NormalGenerator draws;
  BatchFaults faults(settings, kStep, kSamples, draws);
  std::vector<std::vector<double>> columns(kelvora::kResultColumns, std::vector<double>(kSamples));
  for (auto& column : columns) {
    for (std::size_t k = 0; k < kSamples; ++k) column[k] = static_cast<double>(k);
  }
  // An assayed biomass: readings only every fifth sample.
  for (std::size_t k = 0; k < kSamples; ++k) {
    if (k % 5 != 0) columns[7][k] = std::nan("");
  }
  const auto before = columns;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    for (std::size_t k = 0; k < kSamples; ++k) {
      columns[c][k] = faults.recorded(c, k, [&](std::size_t j) { return before[c][j]; });
    }
  }
  const SampleWindow stuck = sample_window(settings[0], kStep, kSamples);  // samples 10 to 30
  const SampleWindow drift = sample_window(settings[1], kStep, kSamples);
  for (std::size_t k = 0; k < kSamples; ++k) {
    if (std::isnan(before[7][k])) {
      EXPECT_TRUE(std::isnan(columns[7][k]));
    } else {
      // The first reading inside the window is sample 10 (0-based 9 is not a reading).
      EXPECT_EQ(columns[7][k], stuck.contains(k) ? 10.0 : before[7][k]) << k;
    }
    const double n = static_cast<double>(k - drift.first + 1);
    EXPECT_DOUBLE_EQ(columns[10][k],
                     drift.contains(k) ? before[10][k] + 0.2 * n * kStep : before[10][k]);
  }
  for (std::size_t c : {1, 5, 6, 11, 12}) EXPECT_EQ(columns[c], before[c]);
}

ModelInputs commanded(double k) {
  ModelInputs in{};
  in.F = 0.04 + 0.001 * k;
  in.fgg = 8.6 + 0.01 * k;
  in.pww = 30 + 0.1 * k;
  in.Fc = 2 + 0.1 * k;
  in.b = 0;
  return in;
}

TEST(Actuators, ChangeOnlyTheirInputInsideTheWindow) {
  struct Case {
    FaultKind kind;
    double magnitude;
    double ModelInputs::*input;
  };
  for (const Case& c : {Case{FaultKind::kFeedPumpStuck, 0, &ModelInputs::F},
                        Case{FaultKind::kFeedPumpLoss, 0.4, &ModelInputs::F},
                        Case{FaultKind::kAerationLoss, 0.25, &ModelInputs::fgg},
                        Case{FaultKind::kAgitationLoss, 1, &ModelInputs::pww},
                        Case{FaultKind::kCoolingValveStuck, 0, &ModelInputs::Fc},
                        Case{FaultKind::kCoolingValveLoss, 0.5, &ModelInputs::Fc}}) {
    const FaultSetting setting{c.kind, std::string(fault_info(c.kind).fixed_target), 4, 8,
                               c.magnitude};
    NormalGenerator draws;
    BatchFaults faults({setting}, kStep, kSamples, draws);
    const SampleWindow w = sample_window(setting, kStep, kSamples);
    const double held = commanded(static_cast<double>(w.first)).*c.input;
    for (std::size_t k = 0; k < kSamples; ++k) {
      const ModelInputs in = commanded(static_cast<double>(k));
      ModelInputs expected = in;
      if (w.contains(k)) {
        const bool stuck = fault_info(c.kind).magnitude == MagnitudeRule::kNone;
        expected.*c.input = stuck ? held : in.*c.input * (1 - c.magnitude);
      }
      const ModelInputs out = faults.applied(k, in);
      for (double ModelInputs::*field :
           {&ModelInputs::F, &ModelInputs::fgg, &ModelInputs::pww, &ModelInputs::Fc}) {
        EXPECT_EQ(out.*field, expected.*field) << fault_info(c.kind).name << " sample " << k;
      }
    }
  }
}

TEST(Actuators, CoolingValveActsOnlyWhileCoolingAndNeverStopsTheFlowEntirely) {
  const FaultSetting loss{FaultKind::kCoolingValveLoss, "cold_water_flow", 0, std::nullopt, 1};
  NormalGenerator draws;
  BatchFaults faults({loss}, kStep, kSamples, draws);
  ModelInputs heating = commanded(3);
  heating.b = 1;
  EXPECT_EQ(faults.applied(3, heating).Fc, heating.Fc);
  EXPECT_EQ(faults.applied(3, commanded(3)).Fc, kNoWaterFlow);
}

TEST(ProcessFaults, ScaleTheirParameterInsideTheWindowOfTheNominalSet) {
  const FaultSetting setting{FaultKind::kKineticStep, "mux", 4, 8, -30};
  ModelParameters nominal;
  nominal.mux = 0.1;  // a varied batch's own set
  NormalGenerator draws;
  BatchFaults faults({setting}, kStep, kSamples, draws, nominal);
  const SampleWindow w = sample_window(setting, kStep, kSamples);
  for (std::size_t k = 0; k < kSamples; ++k) {
    const ModelParameters& p = faults.parameters(k);
    EXPECT_DOUBLE_EQ(p.mux, w.contains(k) ? 0.07 : 0.1) << k;
    EXPECT_EQ(p.mup, kStandardModelParameters.mup);
    EXPECT_EQ(p.kx, kStandardModelParameters.kx);
  }
}

// Two faults on different targets at once: the table gains `fault2` after `fault`, the
// first fault's id in `fault` wherever it acts and the second's in `fault2` where both act.
TEST(Scenario, OverlappingFaultsGiveASecondLabelColumn) {
  const std::string scenario =
      "[[faults]]\nkind = \"sensor-bias\"\ntarget = \"co2\"\nstart = 30.0\nmagnitude = 1.0\n"
      "[[faults]]\nkind = \"aeration-loss\"\nstart = 40.0\nend = 50.0\nmagnitude = 0.2\n";
  const CampaignConfig config = parse_config(kShortBatch + scenario, "test");
  ASSERT_TRUE(config.scenario->second_fault);
  const BatchRun run = simulate_batch(config, 3, 0);
  ASSERT_TRUE(run.ok) << run.reason;
  ASSERT_EQ(run.table.extra_columns, std::vector<std::string>{"fault2"});
  for (std::size_t k = 0; k < run.table.rows; ++k) {
    const double end_of_interval = run.table(k, kTimeColumn) + config.batch.step2;
    const bool bias = end_of_interval >= 30.0 - 1e-9;
    const bool air = end_of_interval >= 40.0 - 1e-9 && end_of_interval <= 50.0 + 1e-9;
    EXPECT_EQ(run.table(k, kFaultColumn), bias ? 3 : 0) << "row " << k;
    EXPECT_EQ(run.table(k, kBatchColumns), bias && air ? 11 : 0) << "row " << k;
  }
  const CampaignConfig single = parse_config(kShortBatch + scenario.substr(0, scenario.find("[[faults]]", 1)), "test");
  EXPECT_FALSE(single.scenario->second_fault);
  EXPECT_TRUE(simulate_batch(single, 3, 0).table.extra_columns.empty());
}

}  // namespace
}  // namespace kelvora::campaign
