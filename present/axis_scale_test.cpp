#include "present/axis_scale.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kelvora {
namespace {

TEST(NiceScaleTest, RangesRunBetweenWholeOneTwoFiveSteps) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double min, max;
    double lo, hi, step;
  };
  for (const Case& c : {
           Case{0, 400, 0, 400, 100},           // a 400 h batch
           Case{0.2, 400, 0, 400, 100},         // time from the first sample
           Case{0, 1, 0, 1, 0.2},               //
           Case{-0.3, 1.7, -0.5, 2, 0.5},       //
           Case{1e-5, 3e-5, 1e-5, 3e-5, 5e-6},  // rounding error does not add a step
           Case{297.8, 298.4, 297.8, 298.4, 0.1}, Case{5, 5, 4, 6, 0.5},  // flat: +-1
           Case{0, 0, -1, 1, 0.5},                                        // flat at zero
           Case{300, 300, 285, 315, 5},                                   // flat: +-5 %
           Case{nan, 3, 0, 1, 0.2},                                       // nothing finite to show
       }) {
    const AxisScale s = nice_scale(c.min, c.max);
    EXPECT_NEAR(s.lo, c.lo, 1e-12 * std::fabs(c.hi - c.lo)) << c.min << ".." << c.max;
    EXPECT_NEAR(s.hi, c.hi, 1e-12 * std::fabs(c.hi - c.lo)) << c.min << ".." << c.max;
    EXPECT_DOUBLE_EQ(s.step, c.step) << c.min << ".." << c.max;
    ASSERT_GE(s.ticks.size(), 4u);
    EXPECT_LE(s.ticks.size(), 9u);
    EXPECT_DOUBLE_EQ(s.ticks.front(), s.lo);
    EXPECT_DOUBLE_EQ(s.ticks.back(), s.hi);
  }
}

TEST(NiceScaleTest, TicksNearZeroAreExactlyZero) {
  const AxisScale s = nice_scale(-0.3, 0.3);
  EXPECT_THAT(s.ticks, ::testing::Contains(0.0));
  for (double t : s.ticks) EXPECT_FALSE(t != 0 && std::fabs(t) < 1e-12) << t;
}

TEST(NiceScaleTest, HugeValuesWithATinySpreadStillGiveFewTicks) {
  const AxisScale s = nice_scale(1e17, 1e17 + 16);
  EXPECT_LE(s.ticks.size(), 11u);
}

TEST(TickLabelTest, ShowsTheDecimalsTheStepNeeds) {
  struct Case {
    double value, step;
    const char* text;
  };
  for (const Case& c :
       {Case{0.25, 0.05, "0.25"}, Case{300, 50, "300"}, Case{-1.5, 0.5, "-1.5"},
        Case{0.1 + 0.2, 0.1, "0.3"}, Case{0, 0.1, "0"}, Case{297.8, 0.1, "297.8"},
        Case{1e-6, 5e-7, "1e-06"}, Case{2e6, 1e6, "2e+06"}, Case{1.5e6, 5e5, "1.5e+06"}}) {
    EXPECT_EQ(tick_label(c.value, c.step), c.text);
  }
}

}  // namespace
}  // namespace kelvora
