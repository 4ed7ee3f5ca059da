#include "sim/temperature_controller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "runtime/run_error.h"

namespace kelvora {
namespace {

// Default-like settings: cooling Kcc 70, ti_c 0.5, td_c 1.6; heating Kch 5, ti_h 0.8, td_h 2.
std::array<double, 9> inpt(double q, double error2, double b) {
  return {q, error2, 70, 0.5, 1.6, 5, 0.8, 2, b};
}

struct Case {
  const char* name;
  std::array<double, 9> inpt;
  std::vector<double> err, xtc, flh, flc;
  double Fc;
  double tolerance;
};

TEST(Tempcont4Test, VelocityLaw) {
  const std::vector<double> none;
  const std::vector<Case> cases = {
      // P = 0, I = -1, D = 0: the increment -70 is subtracted from the starting 0.001.
      {"cooling, first sample", inpt(1, -0.5, 0), {-0.5}, {298.6}, none, none, 70.001, 1e-12},
      // I = 2.5, increment 12.5 added to 0.001.
      {"heating, first sample", inpt(1, 2, 1), {2}, {296}, none, none, 12.501, 1e-12},
      // P = 0.1, I = -0.6, D = 1.6 * (298.3 - 596.8 + 298.2) = -0.48: 60 - 70 * (-0.02).
      {"cooling, third sample",
       inpt(3, -0.3, 0),
       {-0.5, -0.4, -0.3},
       {298.2, 298.4, 298.3},
       none,
       {0, 60, 0},
       61.4,
       1e-9},
      // Second sample: D = td * (xtc(2) - xtc(1)); P from err(1); flow from flh(1).
      // P = 0.5, I = 2.5, D = 2 * (-0.1) = -0.2: 10 + 5 * 3.2.
      {"heating, second sample", inpt(2, 2, 1), {1.5, 2}, {297, 296.9}, {10, 0}, none, 26.0, 1e-9},
      // Increments that would drive the flow to zero or below give the floor.
      {"cooling floor", inpt(1, 0.5, 0), {0.5}, {298}, none, none, 0.0001, 0},
      {"heating floor", inpt(1, -2, 1), {-2}, {298}, none, none, 0.0001, 0},
      // Exactly zero is floored too: 0.001 - 0.001.
      {"cooling to exactly zero",
       {1, 0.001, 1, 1, 0, 1, 1, 0, 0},
       {0.001},
       {298},
       none,
       none,
       0.0001,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<double> Fc = tempcont4(c.inpt, c.err, c.xtc, c.flh, c.flc);
    ASSERT_TRUE(Fc.has_value());
    EXPECT_NEAR(*Fc, c.Fc, c.tolerance);
  }
}

TEST(Tempcont4Test, OnlyTheActiveModesFlowHistoryIsRead) {
  const std::vector<double> err = {-0.5, -0.4, -0.3};
  const std::vector<double> xtc = {298.2, 298.4, 298.3};
  const std::vector<double> flows = {0, 60, 0};
  const std::vector<double> other = {5, 7, 9};
  const std::vector<double> none;  // reading it would be an index error
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> poison = {nan, nan, nan};

  const auto cooling = tempcont4(inpt(3, -0.3, 0), err, xtc, other, flows);
  EXPECT_EQ(tempcont4(inpt(3, -0.3, 0), err, xtc, poison, flows), cooling);
  EXPECT_EQ(tempcont4(inpt(3, -0.3, 0), err, xtc, none, flows), cooling);

  const auto heating = tempcont4(inpt(3, 2, 1), err, xtc, flows, other);
  EXPECT_EQ(tempcont4(inpt(3, 2, 1), err, xtc, flows, poison), heating);
  EXPECT_EQ(tempcont4(inpt(3, 2, 1), err, xtc, flows, none), heating);
}

TEST(Tempcont4Test, ModeOtherThanHeatingOrCoolingAssignsNoFlow) {
  const std::vector<double> none;
  for (double b : {0.5, 2.0, -1.0}) {
    EXPECT_FALSE(tempcont4(inpt(1, 2, b), none, std::vector<double>{298}, none, none).has_value());
  }
}

TEST(Tempcont4Test, SampleNumberOutsideTheHistoriesIsARunTimeError) {
  const std::vector<double> two = {298, 298.1};
  struct Bad {
    double q;
    const char* message_part;
  };
  for (const Bad& bad :
       {Bad{0, "\"errn1\""}, Bad{-3, "\"errn1\""}, Bad{1.5, "\"errn1\""},
        Bad{std::nan(""), "\"errn1\""}, Bad{3, "element 3 of \"xtc\""}, Bad{3.5, "element 2.5"}}) {
    SCOPED_TRACE(bad.q);
    try {
      tempcont4(inpt(bad.q, -0.3, 0), two, two, two, two);
      FAIL() << "no error";
    } catch (const RunError& e) {
      EXPECT_NE(std::string(e.what()).find(bad.message_part), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace kelvora
