/*
 * Holds the replay against batches simulated in memory. Apart from the assay test, which works on
 * a made-up time column, the tests run simulate_batch; those that replay copy its table into a
 * FitBatch with table_batch and pass that to predict_batch. Values are compared with the recorded
 * states, sensitivities with central differences, and sample times with the replay on the table's
 * own rows. Spoiled copies of a good batch must raise FitDataError with words that lead to the
 * fault. A FitBatch only points at its configuration, so each test keeps the configuration in a
 * local that outlives the batch.
 */
#include "campaign/calibration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "campaign/batch.h"
#include "sim/model_integrator.h"

namespace kelvora::campaign {
namespace {

// A short batch without measurement noise, so its table holds the true states.
constexpr const char* kQuietBatch =
    "[batch]\ntime = 70\nsampling = 0.5\n[measurements]\nnoise = false\n";

// The table is stored column after column: with 100 rows, column 3 is elements 300 to 399. The
// values are copied, so a test can spoil a column without touching the table, but the
// configuration is kept by address and must not be a temporary.
FitBatch table_batch(const CampaignConfig& config, const BatchTable& table) {
  FitBatch batch{"batch 0", &config, {}};
  for (std::size_t c = 0; c < kFaultColumn; ++c) {
    batch.columns.emplace_back(table.data.begin() + static_cast<long>(c * table.rows),
                               table.data.begin() + static_cast<long>((c + 1) * table.rows));
  }
  return batch;
}

TEST(Calibration, TheReplayReproducesTheBatchItsRecordsCameFrom) {
  // Under the standard kinetics and under others set by name: the batch and its replay read
  // the same [kinetics].
  for (const std::string kinetics : {"", "[kinetics]\nmux = 0.08\nk = 0.05\n"}) {
    const CampaignConfig config = parse_config(std::string(kQuietBatch) + kinetics, "quiet");
    const BatchRun run = simulate_batch(config, 7, 0);
    // Stops here on a failed run, whose table would say nothing about the replay.
    ASSERT_TRUE(run.ok) << run.reason;
    const FitBatch batch = table_batch(config, run.table);
    // Tighter than the default 1e-8, to keep the integration error well under the 1e-6 allowed
    // below.
    const FitPrediction prediction = predict_batch(batch, FitPoint{.relative_tolerance = 1e-9});
    ASSERT_EQ(prediction.rows, run.table.rows);
    for (std::size_t r = 0; r < prediction.rows; ++r) {
      for (std::size_t i = 0; i < kStateColumns; ++i) {
        // The prediction's columns start at the table's column 5, so i = 2 is compared with column
        // 7.
        const double recorded = run.table(r, kFirstStateColumn + i);
        // A relative 1e-6, plus 1e-9 of the column's scale so that a recorded value of 0 does not
        // demand exact equality.
        EXPECT_NEAR(prediction.values[r * kStateColumns + i], recorded,
                    1e-6 * (std::fabs(recorded) + kModelStateScale[i] * 1e-3))
            << kinetics << " row " << r << " column " << kColumns[kFirstStateColumn + i].name;
      }
    }
  }
}

TEST(Calibration, KineticsChangeTheBatch) {
  const BatchRun standard = simulate_batch(parse_config(kQuietBatch, "a"), 7, 0);
  const BatchRun slower =
      simulate_batch(parse_config(std::string(kQuietBatch) + "[kinetics]\nmux = 0.05\n", "b"), 7, 0);
  // The row number comes from the standard run but indexes both tables, which works because both
  // configurations ask for the same length and sampling.
  const std::size_t last = standard.table.rows - 1, biomass = kFirstStateColumn + 2;
  // A tenth less biomass is far beyond solver error, so the test fails if the [kinetics] value is
  // not used.
  EXPECT_LT(slower.table(last, biomass), 0.9 * standard.table(last, biomass));
}

TEST(Calibration, SensitivitiesComeInTableUnits) {
  const CampaignConfig config = parse_config(kQuietBatch, "quiet");
  const BatchRun run = simulate_batch(config, 7, 0);
  const FitBatch batch = table_batch(config, run.table);
  // Targets are numbered parameters first, then initial keys, each in the order given: mux is 0,
  // ph 1 and biomass 2.
  FitPoint point{.sensitivity_parameters = {"mux"}, .sensitivity_initial = {"ph", "biomass"}};
  const FitPrediction base = predict_batch(batch, point);
  ASSERT_EQ(base.targets, 3u);
  // Central differences of the replay in the table's units (pH for pH).
  const std::size_t row = base.rows - 1;
  struct Case {
    bool parameter;
    std::string name;
    double value, step;
  };
  // The base point overrides nothing, so these centre values have to equal the configured ones;
  // otherwise the differences would be taken at another point than the sensitivities.
  for (const Case& c : {Case{true, "mux", 0.092, 1e-6}, Case{false, "ph", 5.0, 1e-5},
                        Case{false, "biomass", 0.1, 1e-6}}) {
    // Neither point asks for sensitivities: the check rests on replayed values alone.
    FitPoint up, down;
    (c.parameter ? up.parameters : up.initial).push_back({c.name, c.value + c.step});
    (c.parameter ? down.parameters : down.initial).push_back({c.name, c.value - c.step});
    const FitPrediction a = predict_batch(batch, up), b = predict_batch(batch, down);
    const std::size_t j = c.name == "mux" ? 0 : c.name == "ph" ? 1 : 2;
    for (std::size_t i : {0, 2, 3, 6}) {
      // Dividing by 2 * step magnifies replay error: with a step of 1e-6, an error of 1e-12 in a
      // value becomes 5e-7 in the difference. Much smaller steps would drown the derivative.
      const double difference = (a.values[row * kStateColumns + i] -
                                 b.values[row * kStateColumns + i]) / (2 * c.step);
      // With three targets, column 2 by ph in row r is element (r * 9 + 2) * 3 + 1. The absolute
      // 1e-9 covers derivatives that are close to 0.
      EXPECT_NEAR(base.sensitivities[(row * kStateColumns + i) * 3 + j], difference,
                  1e-4 * std::fabs(difference) + 1e-9)
          << c.name << ", column " << i;
    }
  }
}

TEST(Calibration, SampleTimesGiveTheModelBetweenAndOnTheTableRows) {
  const CampaignConfig config = parse_config(kQuietBatch, "quiet");
  const BatchRun run = simulate_batch(config, 7, 0);
  ASSERT_TRUE(run.ok) << run.reason;
  // The two replays are asked for different times, so they agree only to within integration error;
  // 1e-10 keeps that below the 1e-7 compared here.
  const FitPoint point{.sensitivity_parameters = {"mux"}, .relative_tolerance = 1e-10};
  const FitPrediction on_grid = predict_batch(table_batch(config, run.table), point);
  // At 0 h, on rows 10 and 40 of the grid, and a quarter of the way into row 20's interval.
  FitBatch sampled = table_batch(config, run.table);
  const std::vector<double>& time = sampled.columns[kTimeColumn];
  sampled.sample_times = {0.0, time[10], time[20] + 0.25 * (time[21] - time[20]), time[40]};
  const FitPrediction at_samples = predict_batch(sampled, point);
  ASSERT_EQ(at_samples.rows, 4u);
  ASSERT_EQ(at_samples.targets, 1u);
  auto value = [](const FitPrediction& p, std::size_t r, std::size_t i) {
    return p.values[r * kStateColumns + i];
  };
  for (std::size_t i = 0; i < kStateColumns; ++i) {
    // Row 40's size sets the slack for the earlier rows too, so a state that is still near 0 there
    // is not held to a vanishing tolerance.
    const double scale = std::fabs(value(on_grid, 40, i)) + kModelStateScale[i] * 1e-3;
    EXPECT_NEAR(value(at_samples, 0, i), value(on_grid, 0, i), 1e-7 * scale) << i;
    EXPECT_NEAR(value(at_samples, 1, i), value(on_grid, 10, i), 1e-7 * scale) << i;
    EXPECT_NEAR(value(at_samples, 3, i), value(on_grid, 40, i), 1e-7 * scale) << i;
    // With one target the general index (row * 9 + column) * targets + target shrinks to row * 9 +
    // column.
    EXPECT_NEAR(at_samples.sensitivities[3 * kStateColumns + i],
                on_grid.sensitivities[40 * kStateColumns + i],
                1e-5 * (std::fabs(on_grid.sensitivities[40 * kStateColumns + i]) + 1e-9))
        << i;
  }
  // Biomass grows through the interval: the sample between two rows lies between them.
  const std::size_t biomass = 2;
  EXPECT_GT(value(at_samples, 2, biomass), value(on_grid, 20, biomass));
  EXPECT_LT(value(at_samples, 2, biomass), value(on_grid, 21, biomass));
}

TEST(Calibration, SampleTimesOutsideTheInputsOrInputsThatGoBackAreRefused) {
  const CampaignConfig config = parse_config(kQuietBatch, "quiet");
  const BatchRun run = simulate_batch(config, 7, 0);
  FitBatch late = table_batch(config, run.table);
  // 1 h lies inside the table, so only the second time, 1 h past the last row, can be what is
  // refused.
  late.sample_times = {1.0, late.columns[kTimeColumn].back() + 1};
  FitBatch unordered = table_batch(config, run.table);
  // Both times lie inside the table; only their order is wrong.
  unordered.sample_times = {2.0, 1.0};
  FitBatch backwards = table_batch(config, run.table);
  // Having a sample time lifts the sampling grid's rule from the rows and leaves the one under
  // test: times must strictly increase.
  backwards.sample_times = {1.0};
  // Row 5 takes row 3's time and so falls before row 4; rows are counted from 0 in the message.
  backwards.columns[kTimeColumn][5] = backwards.columns[kTimeColumn][3];
  for (const auto& [batch, words] :
       {std::pair{late, "outside the inputs' times"}, std::pair{unordered, "ascending order"},
        std::pair{backwards, "row 5"}}) {
    try {
      predict_batch(batch, {});
      // FAIL returns from the test instead of throwing, so the catch below cannot swallow it.
      FAIL() << words << ": accepted";
    } catch (const FitDataError& e) {
      EXPECT_NE(std::string(e.what()).find(words), std::string::npos) << e.what();
    }
  }
}

// One way to spoil a good batch, and the pieces of text that must all appear in the error.
struct DataCase {
  std::string what;
  std::size_t column;  // emptied or spoiled
  // True clears the whole column, false spoils only its row 4.
  bool empty;
  std::vector<std::string> message;
};

TEST(Calibration, BadDataIsRefusedNamingBatchAndColumn) {
  const CampaignConfig config = parse_config(kQuietBatch, "quiet");
  const BatchRun run = simulate_batch(config, 7, 0);
  for (const DataCase& c : {DataCase{"missing input", 14, true, {"batch 0", "acid_flow", "missing"}},
                            DataCase{"NaN input", 3, false, {"batch 0", "feed_rate", "row 4", "NaN"}},
                            DataCase{"shifted time", 0, false, {"batch 0", "time", "row 4", "grid"}}}) {
    FitBatch batch = table_batch(config, run.table);
    if (c.empty) {
      batch.columns[c.column].clear();
    } else {
      // 5 h is itself a multiple of the 0.5 h sampling, but row 4 belongs 2 h after the first row:
      // a time must fit its own row, not just some grid point.
      batch.columns[c.column][4] = c.column == 0 ? 5.0 : std::nan("");
    }
    try {
      predict_batch(batch, {});
      FAIL() << c.what << ": accepted";
    } catch (const FitDataError& e) {
      for (const std::string& piece : c.message) {
        EXPECT_NE(std::string(e.what()).find(piece), std::string::npos)
            << c.what << ": " << e.what();
      }
    }
  }
  FitPoint unknown{.sensitivity_parameters = {"mu"}};
  EXPECT_THROW(predict_batch(table_batch(config, run.table), unknown), FitDataError);
  // Dissolved oxygen is a state column but not a key a fit may start from: its initial value
  // serves as the saturation.
  FitPoint oxygen{.sensitivity_initial = {"dissolved_oxygen"}};
  EXPECT_THROW(predict_batch(table_batch(config, run.table), oxygen), FitDataError);
}

TEST(Calibration, AssaysAreComparedWhereTheSampleWasTaken) {
  const CampaignConfig config = parse_config(
      "[batch]\ntime = 70\nsampling = 0.5\n"
      "[measurements.assays.biomass]\ninterval = 4.0\ndelay = 1.0\nsd = 0.05\n",
      "assays");
  std::vector<double> time;
  // 40 rows from 0 to 19.5 h, so the row of a time is twice its hours.
  for (int k = 0; k < 40; ++k) time.push_back(0.5 * k);
  const auto rows = assay_sample_rows(config, time);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].first, kFirstStateColumn + 2);
  EXPECT_EQ(rows[0].second[2], 0);    // taken at 0 h, arrived at 1 h
  // Row 1 is 0.5 h, before the first result is due.
  EXPECT_EQ(rows[0].second[1], -1);
  EXPECT_EQ(rows[0].second[10], 8);  // taken at 4 h, arrived at 5 h
  // The console's noise on dissolved oxygen (in percent of its 1.16 mmole/L start) and
  // carbon dioxide, and the assay's own; nothing at all with the noise off.
  const auto sd = measurement_sd(config);
  ASSERT_EQ(sd.size(), 3u);
  EXPECT_EQ(sd[0].first, kFirstStateColumn + 1);
  // 0.002 mmole/L of 1.16 is about 0.172 percent, the unit the table uses for this column.
  EXPECT_DOUBLE_EQ(sd[0].second, 0.002 * 100 / 1.16);
  EXPECT_EQ(sd[1], std::make_pair(kFirstStateColumn + 2, 0.05));
  EXPECT_EQ(sd[2], std::make_pair(kFirstStateColumn + 5, 0.06));
  EXPECT_TRUE(measurement_sd(parse_config(kQuietBatch, "quiet")).empty());
}

}  // namespace
}  // namespace kelvora::campaign
