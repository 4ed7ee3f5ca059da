#include "sim/fermentation_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>

namespace kelvora {
namespace {

constexpr double kTwoToMinus52 = 2.220446049250313e-16;

// The batch's usual start: 15 g/L glucose, DO at saturation, pH 5, 298 K, no heat yet.
constexpr State kStartState = {15, 1.16, 0.1, 0, 100, 0.5, 1e-05, 298, 0};
// Nominal inputs with neither dosing nor heating, and the smallest water flow.
constexpr ModelInputs kStartInputs = {1.16, 0.0426, 8.6,  30, 296, kTwoToMinus52, 0, 0.0001, 1e-05,
                                      0,    3,      0.01, 0,  1};

// True when `actual` agrees with `expected` to `digits` significant digits.
::testing::AssertionResult SignificantDigits(double actual, double expected, int digits) {
  const double tolerance = 0.5 * std::pow(10.0, -digits + 1) * std::fabs(expected);
  if (std::fabs(actual - expected) <= tolerance) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << actual << " differs from " << expected << " in the first "
                                       << digits << " significant digits";
}

TEST(FermentationModel, StartOfBatchDerivatives) {
  const State expected = {0.228856,   -0.302422,   0.0101659, 3.31126e-06, 0.0176966,
                          0.00155227, 1.01659e-07, -0.000852, 60.9969};
  const State dy = vatmodel(kStartState, kStartInputs);
  for (std::size_t i = 0; i < kStateSize; ++i) {
    EXPECT_TRUE(SignificantDigits(dy[i], expected[i], 6)) << "dy(" << i + 1 << ")";
  }
}

TEST(FermentationModel, StartOfBatchIntermediates) {
  const ModelIntermediates m = vatmodel_intermediates(kStartState, kStartInputs);
  EXPECT_TRUE(SignificantDigits(m.c7, 1.27206, 6));
  EXPECT_TRUE(SignificantDigits(m.c8, 0.874992, 6));
  EXPECT_TRUE(SignificantDigits(m.c6, 0.000212583, 6));
  EXPECT_TRUE(SignificantDigits(m.kla, 126.822, 6));
}

// Temperature derivative split into accumulated heat, feed and the water loop.
TEST(FermentationModel, TemperatureBalanceTerms) {
  State y = kStartState;
  y[7] = 300;
  y[8] = 1000;
  ModelInputs in = kStartInputs;
  in.Fc = 1;
  EXPECT_TRUE(SignificantDigits(vatmodel(y, in)[7], -0.0394818, 6));
  in.tfl = 0;
  // Without the loop only the heat (1000/1500/100) and the feed (0.0426 (296 - 300) / 100) act.
  EXPECT_TRUE(SignificantDigits(vatmodel(y, in)[7], 0.00666667 - 0.001704, 6));
}

// With the loop off, neither the mode nor the flow of the water reaches the temperature.
TEST(FermentationModel, LoopOffIgnoresWater) {
  State y = kStartState;
  y[7] = 305;
  y[8] = 5000;
  ModelInputs in = kStartInputs;
  in.tfl = 0;
  const double reference = vatmodel(y, in)[7];
  for (const double b : {0.0, 1.0}) {
    for (const double Fc : {kTwoToMinus52, 0.5, 30.0}) {
      in.b = b;
      in.Fc = Fc;
      EXPECT_EQ(vatmodel(y, in)[7], reference) << "b " << b << " Fc " << Fc;
    }
  }
}

// Hot water (b = 1): a9 = 800000, 323 K; cold water: a9 = 1000, 290 K. With Fc = 1 the
// divisor D = Fc + a9 Fc^0.6 / 2000 is 401 and 1.5, so the loop adds
// -(1/1500/100) a9 (T - T_water) / D to dT/dt.
TEST(FermentationModel, HeatingAndCoolingWater) {
  struct Case {
    double b, a9, water_temperature, divisor;
  };
  const Case cases[] = {{1, 800000, 323, 401}, {0, 1000, 290, 1.5}};
  State y = kStartState;
  y[7] = 300;
  for (const Case& c : cases) {
    ModelInputs in = kStartInputs;
    in.b = c.b;
    in.Fc = 1;
    EXPECT_EQ(vatmodel_intermediates(y, in).a9, c.a9);
    const double with_loop = vatmodel(y, in)[7];
    in.tfl = 0;
    const double loop = with_loop - vatmodel(y, in)[7];
    const double expected = -(1.0 / 1500 / 100) * c.a9 * (300 - c.water_temperature) / c.divisor;
    EXPECT_TRUE(SignificantDigits(loop, expected, 9)) << "b " << c.b;
  }
}

TEST(FermentationModel, OxygenSwitch) {
  State y = kStartState;
  y[1] = 0.58;
  ModelIntermediates m = vatmodel_intermediates(y, kStartInputs);
  EXPECT_DOUBLE_EQ(m.kox, 0.01 * 1.16);
  EXPECT_DOUBLE_EQ(m.kop, 0.00025);
  y[1] = 1.16;
  m = vatmodel_intermediates(y, kStartInputs);
  EXPECT_EQ(m.kox, 0);
  EXPECT_EQ(m.kop, 0);
  EXPECT_EQ(m.c2, 1);
  EXPECT_EQ(m.c4, 1);
}

// Without the dosing flag the acid and base flows reach no derivative, and the hydrogen-ion
// balance reduces to the ions released by growth.
TEST(FermentationModel, NoDosingIgnoresAcidAndBase) {
  State y = kStartState;
  y[2] = 5;
  y[6] = 3e-6;
  ModelInputs in = kStartInputs;
  in.cab = 3;
  in.d1 = 0;
  const State reference = vatmodel(y, in);
  for (const auto& [Fb, Fa] :
       {std::pair{0.0, 0.0}, {0.000144, 0.0}, {0.0, 0.00001}, {0.01, 0.02}}) {
    in.Fb = Fb;
    in.Fa = Fa;
    EXPECT_EQ(vatmodel(y, in), reference) << "Fb " << Fb << " Fa " << Fa;
  }
  const double growth_ions = 1e-05 * vatmodel_intermediates(y, in).c9;
  EXPECT_NEAR(reference[6], growth_ions, 1e-16 * y[6] / in.step1);
}

// Dosing moves the hydrogen ions: base lowers, acid raises their concentration.
TEST(FermentationModel, DosingDirection) {
  ModelInputs in = kStartInputs;
  in.cab = 3;
  in.d1 = 1;
  in.Fb = 0;
  in.Fa = 0;
  const double undosed = vatmodel(kStartState, in)[6];
  in.Fb = 0.000144;
  EXPECT_LT(vatmodel(kStartState, in)[6], undosed);
  in.Fb = 0;
  in.Fa = 0.00001;
  EXPECT_GT(vatmodel(kStartState, in)[6], undosed);
}

// Column j of the Jacobian by central differences with one Richardson step (error of order
// h^4), so the step can stay large enough for rounding not to swamp the small entries.
State difference_column(const State& y, const ModelInputs& in, std::size_t j, double h) {
  auto central = [&](double step) {
    State up = y, down = y;
    up[j] += step;
    down[j] -= step;
    const State f_up = vatmodel(up, in), f_down = vatmodel(down, in);
    State column;
    for (std::size_t i = 0; i < kStateSize; ++i) column[i] = (f_up[i] - f_down[i]) / (2 * step);
    return column;
  };
  const State coarse = central(h), fine = central(h / 2);
  State column;
  for (std::size_t i = 0; i < kStateSize; ++i) column[i] = (4 * fine[i] - coarse[i]) / 3;
  return column;
}

// The analytic Jacobian against differences, at states that exercise the oxygen switch,
// dosing, heating and cooling.
TEST(FermentationModel, JacobianMatchesFiniteDifferences) {
  // Typical magnitude of each state: the difference step and the yardstick of each column.
  constexpr State kScale = {1, 1, 1, 1, 100, 1, 1e-5, 300, 1000};
  struct Case {
    const char* name;
    State y;
    ModelInputs in;
  };
  ModelInputs dosing_heating = kStartInputs;
  dosing_heating.cab = 3;
  dosing_heating.d1 = 1;
  dosing_heating.b = 1;
  dosing_heating.Fc = 0.7;
  ModelInputs cooling = kStartInputs;
  cooling.Fc = 2.5;
  cooling.cab = 3;
  cooling.d1 = 1;
  cooling.Fa = 0.0003;
  const Case cases[] = {
      {"start", kStartState, kStartInputs},
      {"switch, dosing, heating", {0.2, 0.6, 8, 0.4, 105, 12, 2e-6, 297, 3e4}, dosing_heating},
      {"low oxygen, cooling", {0.05, 0.3, 20, 1.1, 110, 30, 8e-6, 299, 9e4}, cooling},
  };
  for (const Case& c : cases) {
    const ModelJacobian J = vatmodel_jacobian(c.y, c.in);
    for (std::size_t j = 0; j < kStateSize; ++j) {
      const State difference = difference_column(c.y, c.in, j, 1e-4 * kScale[j]);
      for (std::size_t i = 0; i < kStateSize; ++i) {
        // An entry is judged against the row's whole response to a one-scale change of
        // every state, so a tiny entry beside large ones is not held to rounding noise.
        double row = 0;
        for (std::size_t m = 0; m < kStateSize; ++m) {
          row += std::fabs(J[m * kStateSize + i]) * kScale[m];
        }
        const double tolerance = 1e-6 * std::fabs(J[j * kStateSize + i]) + 1e-9 * row / kScale[j];
        EXPECT_NEAR(J[j * kStateSize + i], difference[i], tolerance)
            << c.name << ": d dy(" << i + 1 << ") / d y(" << j + 1 << ")";
      }
    }
  }
}

}  // namespace
}  // namespace kelvora
