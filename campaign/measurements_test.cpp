#include "campaign/measurements.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "campaign/testing_campaign.h"
#include "runtime/range.h"

namespace kelvora::campaign {
namespace {

MeasurementSettings read(const std::string& text) {
  const toml::table root = toml::parse(text);
  return read_measurement_settings(SettingsTable(*root["measurements"].as_table(), "measurements"));
}

std::vector<double> sample_times(double step2, std::size_t n) {
  std::vector<double> t = colon_range(0, step2, step2 * static_cast<double>(n - 1));
  t.resize(n);
  return t;
}

TEST(MeasurementSettings, ReadsNoiseAndAssays) {
  const MeasurementSettings s = read(R"(
    [measurements]
    noise = true
    sd = { co2 = 0.1, temperature = 0.05 }
    [measurements.assays.biomass]
    interval = 4.0
    delay = 1.0
    sd = 0.05
    [measurements.assays.penicillin]
    interval = 8
  )");
  EXPECT_TRUE(s.noise);
  ASSERT_EQ(s.column_noise.size(), 2u);
  EXPECT_EQ(kColumns[s.column_noise[0].first].name, "co2");
  EXPECT_EQ(s.column_noise[0].second, 0.1);
  ASSERT_EQ(s.assays.size(), 2u);
  EXPECT_EQ(kColumns[s.assays[0].column].name, "biomass");
  EXPECT_EQ(s.assays[0].interval, 4.0);
  EXPECT_EQ(s.assays[0].delay, 1.0);
  EXPECT_EQ(s.assays[0].sd, 0.05);
  EXPECT_EQ(s.assays[1].delay, 0);
  EXPECT_EQ(s.assays[1].sd, 0);
}

TEST(MeasurementSettings, RefusesBadEntriesNamingTheKey) {
  struct Case {
    std::string toml, key, message;
  };
  const std::vector<Case> cases = {
      {"[measurements]\nnoisy = true\n", "measurements.noisy", "unknown key"},
      {"[measurements]\nnoise = 1\n", "measurements.noise", "true or false"},
      {"[measurements]\nsd = { co3 = 0.1 }\n", "measurements.sd.co3", "not a measured column"},
      {"[measurements]\nsd = { co2 = -0.1 }\n", "measurements.sd.co2", "0 or more"},
      {"[measurements.assays.biomass]\ninterval = 0\n", "measurements.assays.biomass.interval",
       "more than 0 h"},
      {"[measurements.assays.biomass]\ninterval = 4\ndelay = -1\n",
       "measurements.assays.biomass.delay", "0 or more"},
      {"[measurements.assays.biomass]\ninterval = 4\nlag = 1\n", "measurements.assays.biomass.lag",
       "unknown key"},
      {"[measurements.assays.biomass]\ndelay = 1\n", "measurements.assays.biomass.interval",
       "is missing"},
      {"[measurements]\nsd = { biomass = 0.1 }\n[measurements.assays.biomass]\ninterval = 4\n",
       "measurements.sd.biomass", "assayed offline"},
  };
  for (const Case& c : cases) testing::expect_setting_refused(read, c.toml, c.key, c.message);
}

TEST(MeasurementSettings, RefusesAssaysTheBatchCannotHonour) {
  MeasurementSettings s;
  s.assays = {{7, 0.1, 0, 0}};
  EXPECT_THROW(check_measurement_settings(s, 400, 0.2), SettingError);
  s.assays = {{7, 4, 400, 0}};
  EXPECT_THROW(check_measurement_settings(s, 400, 0.2), SettingError);
  s.assays = {{7, 0.2, 399, 0}};
  EXPECT_NO_THROW(check_measurement_settings(s, 400, 0.2));
}

TEST(Assays, TakeSamplesEveryIntervalAndReportThemAfterTheDelay) {
  // Sampling every 0.5 h, assays every 2 h with a 1 h delay and no noise: the value taken at
  // 0, 2, 4 h appears at 1, 3, 5 h; the one taken at 6 h would arrive after the batch.
  const std::vector<double> time = sample_times(0.5, 14);  // 0 to 6.5 h
  std::vector<double> truth(time.size());
  for (std::size_t k = 0; k < truth.size(); ++k) truth[k] = 10 + static_cast<double>(k);
  NormalGenerator draws;
  const std::vector<double> assay = assay_column(truth, time, {7, 2, 1, 0}, draws);
  for (std::size_t k = 0; k < time.size(); ++k) {
    const double t = time[k];
    if (t == 1 || t == 3 || t == 5) {
      EXPECT_EQ(assay[k], truth[k - 2]) << "at " << t << " h";
    } else {
      EXPECT_TRUE(std::isnan(assay[k])) << "at " << t << " h";
    }
  }
}

TEST(Assays, WithoutDelayReportOnTheSampleAndAddTheirOwnNoise) {
  const std::vector<double> time = sample_times(0.2, 2000);
  const std::vector<double> truth(time.size(), 5.0);
  NormalGenerator draws, reference;
  const std::vector<double> assay = assay_column(truth, time, {7, 4, 0, 0.05}, draws);
  std::size_t reported = 0;
  for (std::size_t k = 0; k < time.size(); ++k) {
    if (std::isnan(assay[k])) continue;
    // Every 4 h is every 20th sample, starting with the first.
    EXPECT_EQ(k % 20, 0u) << k;
    EXPECT_EQ(assay[k], 5.0 + 0.05 * reference.next());
    ++reported;
  }
  EXPECT_EQ(reported, 100u);
}

TEST(ApplyMeasurements, AddsColumnNoiseAndAssaysFromTheMeasurementStreamOnly) {
  const std::size_t rows = 50;
  std::vector<std::vector<double>> columns(kelvora::kResultColumns, std::vector<double>(rows, 1.0));
  columns[kTimeColumn] = sample_times(0.2, rows);
  const auto truth = columns;
  MeasurementSettings s;
  s.column_noise = {{10, 0.5}, {5, 0.1}};  // co2 and substrate, given out of column order
  s.assays = {{7, 1, 0.4, 0.01}};
  NormalGenerator draws, reference;
  apply_measurements(columns, s, draws);
  // Noise in column order (substrate before co2), then the assay's one draw per sample taken.
  for (std::size_t k = 0; k < rows; ++k) EXPECT_EQ(columns[5][k], 1.0 + 0.1 * reference.next());
  for (std::size_t k = 0; k < rows; ++k) EXPECT_EQ(columns[10][k], 1.0 + 0.5 * reference.next());
  EXPECT_EQ(columns[7][2], 1.0 + 0.01 * reference.next());  // taken at 0 h, reported at 0.4 h
  EXPECT_TRUE(std::isnan(columns[7][0]));
  for (std::size_t c : {1, 2, 3, 4, 6, 8, 9, 11, 12, 13, 14, 15, 16, 17}) {
    EXPECT_EQ(columns[c], truth[c]) << kColumns[c].name;
  }
}

TEST(ApplyMeasurements, NoiseOffLeavesOnlineColumnsAndAssayValuesExact) {
  const std::size_t rows = 30;
  std::vector<std::vector<double>> columns(kelvora::kResultColumns, std::vector<double>(rows, 2.0));
  columns[kTimeColumn] = sample_times(0.2, rows);
  const auto truth = columns;
  MeasurementSettings s;
  s.noise = false;
  s.column_noise = {{10, 0.5}};
  s.assays = {{8, 1, 0, 0.3}};
  NormalGenerator draws;
  apply_measurements(columns, s, draws);
  EXPECT_EQ(columns[10], truth[10]);
  EXPECT_EQ(columns[8][0], 2.0);
  EXPECT_EQ(columns[8][5], 2.0);
  EXPECT_TRUE(std::isnan(columns[8][1]));
}

TEST(TruthColumns, AreTheColumnsMeasurementMayChange) {
  MeasurementSettings s;
  s.column_noise = {{12, 0.1}, {3, 0}};
  s.assays = {{7, 4, 1, 0}};
  const std::vector<std::size_t> sensor = {10, 11};
  // The console program's noisy dissolved oxygen (6) and co2 (10), temperature's extra noise,
  // the assayed biomass and the sensor-fault targets; a zero sd changes nothing.
  EXPECT_EQ(measured_truth_columns(s, sensor), (std::vector<std::size_t>{6, 7, 10, 11, 12}));
  s.noise = false;
  EXPECT_EQ(measured_truth_columns(s, {}), (std::vector<std::size_t>{7}));
}

}  // namespace
}  // namespace kelvora::campaign
