#include "sim/feed_profile.h"

#include <gtest/gtest.h>

#include <cmath>

#include "runtime/run_error.h"

namespace kelvora {
namespace {

constexpr double kF0 = 0.0426;

std::vector<double> start_times(std::size_t n, double step2) {
  std::vector<double> tau(n);
  for (std::size_t k = 0; k < n; ++k) tau[k] = static_cast<double>(k) * step2;
  return tau;
}

TEST(FeedProfile, ShapesOfTheDialogue) {
  const std::vector<double> tau = start_times(2001, 0.2);  // up to 400 h
  const std::vector<double> flat(tau.size(), kF0);
  struct Case {
    const char* what;
    FeedProfile prof;
    double at_400h;
  };
  const Case cases[] = {
      {"off", {0, 1, 1}, kF0},
      {"default ramp", {1, 1, 0.0001}, 0.0826},
      {"exponential decay", {1, 0, -0.001}, kF0 * std::exp(-0.4)},
      {"exponential with rate 0", {1, 0, 0}, kF0},
      {"ramp driven below zero", {1, 1, -0.001}, 0},
  };
  for (const Case& c : cases) {
    const std::vector<double> Fs2 = shape_feed(flat, kF0, c.prof, tau);
    EXPECT_NEAR(Fs2.back(), c.at_400h, 1e-15) << c.what;
    EXPECT_GE(*std::min_element(Fs2.begin(), Fs2.end()), 0) << c.what;
  }
  EXPECT_NEAR(kF0 * std::exp(-0.4), 0.02856, 1e-5);
}

TEST(FeedProfile, RampCountsTheExcitationTwiceAndTheExponentialOnce) {
  const std::vector<double> tau = {0, 0.5, 1};
  const std::vector<double> s = {0.05, 0.04, 0.045};
  const std::vector<double> ramp = shape_feed(s, kF0, {1, 1, 0.01}, tau);
  const std::vector<double> expo = shape_feed(s, kF0, {1, 0, 0.01}, tau);
  for (std::size_t k = 0; k < s.size(); ++k) {
    EXPECT_NEAR(ramp[k], 2 * s[k] - kF0 + 0.01 * tau[k], 1e-15);
    EXPECT_NEAR(expo[k], kF0 * std::exp(0.01 * tau[k]) + (s[k] - kF0), 1e-15);
  }
  EXPECT_EQ(shape_feed(s, kF0, {0, 1, 1}, tau), s) << "off leaves the series exactly";
}

TEST(FeedProfile, ZeroNominalRateHasNoExponentialTermAndANegativeOneIsRefused) {
  const std::vector<double> s = {0, 0.01}, tau = {0, 1};
  EXPECT_EQ(shape_feed(s, 0, {1, 0, 0.5}, tau), s);
  EXPECT_THROW(shape_feed(s, -0.01, {1, 0, 0.5}, tau), RunError);
  EXPECT_NO_THROW(shape_feed(s, -0.01, {0, 1, 1}, tau)) << "profile off never takes the log";
}

}  // namespace
}  // namespace kelvora
