#include "sim/prbs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "runtime/run_error.h"

namespace kelvora {
namespace {

// Nominal inputs of a typical batch: aeration 8.6 L/h, agitator 30 W, feed 0.0426 L/h,
// feed temperature 296 K, pH set point 5, temperature set point 298 K.
const std::vector<double> kNominal = {8.6, 30, 0.0426, 296, 5, 298};
constexpr double kRounding = 1e-9;

TEST(SwitchedLevelsTest, StartsAndEndsAtNominalAndSwitchesOnTheRatio) {
  // Nominal 1: the ratio of a sample to the reference 1 / 0.01 is 0.01 * sample. w equal to
  // the ratio 0.01 gives the nominal value (sign 0); w just above it gives low (0.9); after a
  // low sample the ratio is 0.009, so w = 0.0095 keeps it low and w = 0.0085 switches high;
  // after a high sample (ratio 0.011) w = 0.0115 switches low. The last draw is unused: the
  // sequence ends at the nominal value.
  const std::vector<double> w = {0.01, 0.0100001, 0.0095, 0.0085, 0.0115, -1, 7};
  const std::vector<double> expected = {1, 1, 0.9, 0.9, 1.1, 0.9, 1.1, 1};
  const std::vector<double> uu = switched_levels(1.0, 0.1, w);
  ASSERT_EQ(uu.size(), w.size() + 1);
  for (std::size_t i = 0; i < uu.size(); ++i) EXPECT_NEAR(uu[i], expected[i], 1e-15) << i;
}

TEST(SwitchedLevelsTest, ZeroNominalStaysAtZero) {
  const std::vector<double> w = {-2, 0.5, 0, 1.5, -0.1};
  for (double sample : switched_levels(0.0, 0.005, w)) EXPECT_EQ(sample, 0.0);
}

TEST(SwitchedLevelsTest, NoSwitchingStepsLeaveTheNominalValue) {
  EXPECT_EQ(switched_levels(296, 0.5, {}), std::vector<double>{296});
}

TEST(PrbsTest, ShapeAndEndsAtTheNominalValues) {
  NormalGenerator randn;
  const auto z = prbs(kNominal, 80, 0.3, randn);  // ceil(80 / 0.3) = 267 steps
  ASSERT_EQ(z.size(), 6u);
  for (std::size_t j = 0; j < 6; ++j) {
    SCOPED_TRACE(j);
    ASSERT_EQ(z[j].size(), 268u);
    // The reflection about the end samples keeps the smoothed ends at the raw ends.
    EXPECT_NEAR(z[j].front(), kNominal[j], kRounding * kNominal[j]);
    EXPECT_NEAR(z[j].back(), kNominal[j], kRounding * kNominal[j]);
    for (double v : z[j]) {
      ASSERT_LE(std::abs(v - kNominal[j]), kPrbsHalfAmplitudes[j] * (1 + kRounding));
    }
  }
}

// The shortest span is a whole number of sampling times the filter accepts; one sampling
// time less is refused.
TEST(PrbsTest, TheShortestSpanIsTheFiltersLeastWholeNumberOfSamplingTimes) {
  for (const double step2 : {0.2, 0.5, 0.3, 1.0, 25.0}) {
    SCOPED_TRACE(std::to_string(step2) + " h");
    const double span = prbs_shortest_span(step2);
    NormalGenerator randn;
    EXPECT_NO_THROW(prbs(kNominal, span, step2, randn));
    if (span > step2) {
      EXPECT_THROW(prbs(kNominal, span - step2, step2, randn), RunError);
    }
  }
  EXPECT_DOUBLE_EQ(prbs_shortest_span(0.2), 59.4);  // 3 x 99 samples of 0.2 h
}

TEST(PrbsTest, SignalMustSpanMoreThanThreeWindows) {
  struct Length {
    double tt, step2;
    bool accepted;
  };
  // 0.2 h: window 100, order 99, 297 samples the longest refused.
  // 0.5 h: window 40, order 39, 117 samples the longest refused.
  // 0.3 h: window ceil(66.67) = 67, order 66, 198 samples the longest refused.
  for (const Length& c :
       {Length{59.2, 0.2, false}, Length{59.3, 0.2, true}, Length{58, 0.5, false},
        Length{58.5, 0.5, true}, Length{59.1, 0.3, false}, Length{59.4, 0.3, true}}) {
    SCOPED_TRACE(std::to_string(c.tt) + " h at " + std::to_string(c.step2));
    NormalGenerator randn;
    if (c.accepted) {
      EXPECT_EQ(prbs(kNominal, c.tt, c.step2, randn)[0].size(),
                static_cast<std::size_t>(std::ceil(c.tt / c.step2)) + 1);
    } else {
      try {
        prbs(kNominal, c.tt, c.step2, randn);
        FAIL() << "accepted";
      } catch (const RunError& e) {
        EXPECT_STREQ(e.what(), "Data must have length more than 3 times filter order.");
      }
    }
  }
}

TEST(PrbsTest, ChannelsAreTheSmoothedSwitchingOfConsecutiveDraws) {
  const double tt = 70, step2 = 0.5;  // 140 steps, window 40
  NormalGenerator randn;
  const auto z = prbs(kNominal, tt, step2, randn);
  // Rebuild each channel from a generator at the same start: t draws per input, in order.
  NormalGenerator replay;
  double largest_deviation = 0;
  for (std::size_t j = 0; j < 6; ++j) {
    const std::vector<double> raw =
        switched_levels(kNominal[j], kPrbsHalfAmplitudes[j], replay.draw(140));
    // Independent moving-average check at an interior sample, far from both ends: the two
    // passes weight the raw sequence with a triangle of 79 taps over 40^2.
    const std::size_t k = 70;
    double triangle = 0;
    for (int d = -39; d <= 39; ++d) triangle += (40 - std::abs(d)) * raw[k + d];
    EXPECT_NEAR(z[j][k], triangle / 1600, kRounding * kNominal[j]) << j;
    largest_deviation = std::max(largest_deviation, std::abs(z[j][k] - kNominal[j]));
  }
  EXPECT_GT(largest_deviation, 0);  // the signals do move
  // Both generators now stand after 6 * 140 draws.
  EXPECT_EQ(randn.next(), replay.next());
}

TEST(PrbsTest, SameGeneratorStateGivesTheSameSignals) {
  NormalGenerator first, second;
  EXPECT_EQ(prbs(kNominal, 100, 0.2, first), prbs(kNominal, 100, 0.2, second));
  // And the next batch differs, since the generator moved on.
  NormalGenerator third;
  const auto batch1 = prbs(kNominal, 100, 0.2, third);
  EXPECT_NE(prbs(kNominal, 100, 0.2, third), batch1);
}

TEST(PrbsTest, ZeroNominalGivesAQuietChannelAndKeepsTheDrawOrder) {
  std::vector<double> no_feed = kNominal;
  no_feed[2] = 0;
  NormalGenerator with_feed_gen, no_feed_gen;
  const auto with_feed = prbs(kNominal, 80, 0.5, with_feed_gen);
  const auto without = prbs(no_feed, 80, 0.5, no_feed_gen);
  for (double v : without[2]) EXPECT_EQ(v, 0.0);
  // The other channels use the same draws as before.
  EXPECT_EQ(without[0], with_feed[0]);
  EXPECT_EQ(without[5], with_feed[5]);
  EXPECT_EQ(with_feed_gen.next(), no_feed_gen.next());
}

TEST(PrbsTest, UnusableArgumentsAreRunTimeErrors) {
  NormalGenerator randn;
  const std::vector<double> five = {8.6, 30, 0.0426, 296, 5};
  EXPECT_THROW(prbs(five, 100, 0.2, randn), RunError);
  EXPECT_THROW(prbs(kNominal, 100, 0, randn), RunError);
  EXPECT_THROW(prbs(kNominal, 100, -0.2, randn), RunError);
  EXPECT_THROW(prbs(kNominal, -5, 0.2, randn), RunError);
  EXPECT_THROW(prbs(kNominal, INFINITY, 0.2, randn), RunError);
}

TEST(PrbsTest, CountsNoSizeOrMemoryCanHoldAreRefusedBeforeAnyDraw) {
  struct Case {
    double tt;
    std::string message_start;
  } cases[] = {
      {1e20, "The excitation signal's number of switching steps, 5e+20, is too large to count."},
      {1e300, "The excitation signal's number of switching steps, 5e+300, is too large to count."},
      {1e18, "The simulation time of 1e+18 h at a sampling time of 0.2 h makes"},
      {1e9, "The simulation time of 1000000000 h at a sampling time of 0.2 h makes"},
  };
  for (const Case& c : cases) {
    NormalGenerator randn, untouched;
    try {
      prbs(kNominal, c.tt, 0.2, randn);
      ADD_FAILURE() << "accepted " << c.tt;
    } catch (const RunError& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.message_start.size()), c.message_start);
    }
    EXPECT_EQ(randn.next(), untouched.next()) << "drew for " << c.tt;
  }
}

TEST(PrbsTest, SamplingTimeOfTwentyHoursOrMoreNeedsNoSmoothing) {
  // One-tap window: the moving average is the identity, so the raw levels come through.
  NormalGenerator randn, replay;
  const auto z = prbs(kNominal, 100, 25, randn);  // ceil(4) = 4 steps
  for (std::size_t j = 0; j < 6; ++j) {
    EXPECT_EQ(z[j], switched_levels(kNominal[j], kPrbsHalfAmplitudes[j], replay.draw(4)));
  }
}

}  // namespace
}  // namespace kelvora
