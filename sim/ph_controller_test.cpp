#include "sim/ph_controller.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/run_error.h"

namespace kelvora {
namespace {

// The default pH settings: Kca 0.0001, ti_a 8.4, td_a 0.125, Kcb 0.0008, ti_b 4.2,
// td_b 0.2625; gap 0.05.
constexpr double kGap = 0.05;
std::array<double, 8> inpph(double q, double error4) {
  return {q, error4, 0.0001, 8.4, 0.125, 0.0008, 4.2, 0.2625};
}

struct Case {
  const char* name;
  std::array<double, 8> inpph;
  std::vector<double> Er, phc, flb, fla;
  double Fb, Fa;
};

TEST(Phcontv3Test, VelocityLawWithLimitsAndGap) {
  const std::vector<double> none;
  const std::vector<Case> cases = {
      // pH 4.8 against 5.0: base 0.0008 * 0.2 / 4.2; the acid law asks for less than 0.
      {"base, first sample", inpph(1, 0.2), {0.2}, {4.8}, none, none, 0.0008 * 0.2 / 4.2, 0},
      // pH 5.1 against 5.0: acid 0.0001 * 0.1 / 8.4, passed since -0.1 <= -gap.
      {"acid, first sample", inpph(1, -0.1), {-0.1}, {5.1}, none, none, 0, 0.0001 * 0.1 / 8.4},
      // Pph = -0.02, Ipha = -0.1 / 8.4, Dpha = 0.125 * (-0.01): 2e-06 + 1e-4 * 0.0306548...
      {"acid, third sample",
       inpph(3, -0.1),
       {-0.1, -0.08, -0.1},
       {5.05, 5.08, 5.1},
       {0, 0, 0},
       {0, 2e-06, 0},
       0,
       2e-06 - 0.0001 * (-0.02 - 0.1 / 8.4 + 0.00125)},
      // Second sample: previous flows from element 1, Pph from Er(1), D from phc(2) - phc(1).
      // Pph = 0.05, Iphb = 0.2 / 4.2, Dphb = 0.2625 * (4.79 - 4.8).
      {"base, second sample",
       inpph(2, 0.2),
       {0.15, 0.2},
       {4.8, 4.79},
       {0.001, 0},
       {0, 0},
       0.001 + 0.0008 * (0.05 + 0.2 / 4.2 - 0.2625 * (4.79 - 4.8)),
       0},
      // Error exactly -gap: acid passes (the gap test includes equality).
      {"acid at the gap", inpph(1, -kGap), {-kGap}, {5.05}, none, none, 0, 0.0001 * kGap / 8.4},
      // Inside the gap the acid law's flow is withheld.
      {"acid inside the gap",
       inpph(2, -0.03),
       {-0.03, -0.03},
       {5.03, 5.03},
       {0, 0},
       {5e-06, 0},
       0,
       0},
      // Law outputs above the limits give exactly the limits.
      {"base limit", inpph(2, 0.2), {0.2, 0.2}, {4.8, 4.8}, {0.0999999, 0}, {0, 0}, 0.1, 0},
      {"acid limit", inpph(2, -0.1), {-0.1, -0.1}, {5.1, 5.1}, {0, 0}, {9.99999e-06, 0}, 0, 1e-05},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PhFlows flows = phcontv3(c.inpph, c.Er, c.phc, c.flb, c.fla, kGap);
    EXPECT_NEAR(flows.Fb, c.Fb, 1e-15);
    EXPECT_NEAR(flows.Fa, c.Fa, 1e-18);
  }
}

TEST(Phcontv3Test, FlowsMatchTheWorkedFigures) {
  const std::vector<double> none;
  const std::vector<double> phc48 = {4.8}, phc51 = {5.1};
  EXPECT_NEAR(phcontv3(inpph(1, 0.2), none, phc48, none, none, kGap).Fb, 3.8095e-05, 1e-09);
  EXPECT_NEAR(phcontv3(inpph(1, -0.1), none, phc51, none, none, kGap).Fa, 1.1905e-06, 1e-10);
  const std::vector<double> Er = {-0.1, -0.08}, phc = {5.05, 5.08, 5.1};
  const std::vector<double> flb = {0, 0}, fla = {0, 2e-06};
  EXPECT_NEAR(phcontv3(inpph(3, -0.1), Er, phc, flb, fla, kGap).Fa, 5.0655e-06, 1e-10);
}

TEST(Phcontv3Test, SampleNumberOutsideTheHistoriesIsARunTimeError) {
  const std::vector<double> two = {5.0, 5.1};
  struct Bad {
    double q;
    const char* message_part;
  };
  for (const Bad& bad :
       {Bad{0, "\"errp1\""}, Bad{2.5, "\"errp1\""}, Bad{3, "element 3 of \"phc\""}}) {
    SCOPED_TRACE(bad.q);
    try {
      phcontv3(inpph(bad.q, 0.1), two, two, two, two, kGap);
      FAIL() << "no error";
    } catch (const RunError& e) {
      EXPECT_NE(std::string(e.what()).find(bad.message_part), std::string::npos) << e.what();
    }
  }
}

TEST(PhOnOffTest, DosingTable) {
  struct Row {
    double error4;
    double d1, Fb, Fa;
  };
  for (const Row& row : {Row{0.0, 1, 0.000144, 0}, Row{0.4, 1, 0.000144, 0},
                         Row{-kGap, 1, 0, 1e-05}, Row{-0.3, 1, 0, 1e-05}, Row{-0.03, 0, 0, 0}}) {
    SCOPED_TRACE(row.error4);
    const PhOnOff dose = ph_on_off(row.error4, kGap);
    EXPECT_EQ(dose.d1, row.d1);
    EXPECT_EQ(dose.Fb, row.Fb);
    EXPECT_EQ(dose.Fa, row.Fa);
  }
}

}  // namespace
}  // namespace kelvora
