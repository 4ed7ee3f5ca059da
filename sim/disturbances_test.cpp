#include "sim/disturbances.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kelvora {
namespace {

constexpr double kStep2 = 0.2;
constexpr std::size_t kSamples = 2000;  // 400 h at 0.2 h

Fault fault(double ftype, double mag_step, double mag_ramp, double start = 60, double end = 200) {
  return Fault{1, 3, ftype, mag_step, mag_ramp, start, end};
}

std::vector<double> feed_series() {
  std::vector<double> row(kSamples);
  for (std::size_t k = 0; k < kSamples; ++k) row[k] = 0.0426 + 0.001 * std::sin(0.01 * k);
  return row;
}

TEST(Fault, StepScalesExactlyTheSamplesOfTheWindow) {
  const std::vector<double> before = feed_series();
  std::vector<double> row = before;
  apply_fault(row, fault(1, -30, 0), kStep2);
  for (std::size_t i = 1; i <= kSamples; ++i) {
    const bool inside = i >= 300 && i <= 1000;  // intervals starting at 59.8 h to 199.8 h
    EXPECT_DOUBLE_EQ(row[i - 1], inside ? before[i - 1] * 0.7 : before[i - 1]) << "sample " << i;
  }
}

TEST(Fault, RampGrowsThroughTheWindowAndEndsAbruptly) {
  const std::vector<double> before = feed_series();
  std::vector<double> row = before;
  apply_fault(row, fault(0, 0, -0.005), kStep2);
  EXPECT_DOUBLE_EQ(row[298], before[298]);                           // sample 299
  EXPECT_NEAR(before[299] - row[299], 0.01 * 0.2 * 0.005, 1e-15);    // sample 300: 0.00001
  EXPECT_NEAR(before[999] - row[999], 0.01 * 140.2 * 0.005, 1e-12);  // sample 1000: 0.00701
  EXPECT_DOUBLE_EQ(row[1000], before[1000]);                         // sample 1001
}

TEST(Fault, FloorsTheRowAfterStepsAndRampsOnly) {
  struct Case {
    const char* what;
    Fault fault;
    double expected_inside;
    double expected_outside;
  };
  const Case cases[] = {
      {"step of -100 %", fault(1, -100, 0), kFaultFloor, kFaultFloor},
      {"step of -150 %", fault(1, -150, 0), kFaultFloor, kFaultFloor},
      {"ramp floors outside the window too", fault(0, 0, -0.005), 0.5 - 0.01 * 40.2 * 0.005,
       kFaultFloor},
      {"window ends before it starts: floor only", fault(1, -30, 0, 200, 60), 0.5, kFaultFloor},
      {"type 2 leaves the row as it was", fault(2, -100, 0), 0.5, -1},
      {"no fault switch", Fault{0, 3, 1, -100, 0, 60, 200}, 0.5, -1},
  };
  for (const Case& c : cases) {
    // Samples inside the window start at 0.5; one sample outside starts below 0.
    std::vector<double> row(kSamples, 0.5);
    row[0] = -1;
    apply_fault(row, c.fault, kStep2);
    EXPECT_DOUBLE_EQ(row[499], c.expected_inside) << c.what;
    EXPECT_DOUBLE_EQ(row[0], c.expected_outside) << c.what;
  }
}

TEST(MeasurementNoise, DrawsOxygenFirstThenCarbonDioxideAndConvertsOxygenToPercent) {
  const std::size_t n = 5;  // fewer rows than state columns: still one draw per row
  NormalGenerator randn, reference;
  const MeasurementNoiseDraws draws = draw_measurement_noise(n, randn);
  const std::vector<double> noise2 = reference.draw(n);
  const std::vector<double> noise6 = reference.draw(n);
  ASSERT_EQ(draws.oxygen.size(), n);
  ASSERT_EQ(draws.carbon_dioxide.size(), n);
  for (std::size_t k = 0; k < n; ++k) {
    EXPECT_DOUBLE_EQ(noisy_dissolved_oxygen_percent(1.16, draws.oxygen[k], 1.16),
                     (1.16 + noise2[k] * 0.002) * 100 / 1.16);
    EXPECT_DOUBLE_EQ(noisy_carbon_dioxide(0.5, draws.carbon_dioxide[k]), 0.5 + noise6[k] * 0.06);
  }
  EXPECT_EQ(randn.next(), reference.next()) << "exactly 2n draws consumed";
}

}  // namespace
}  // namespace kelvora
