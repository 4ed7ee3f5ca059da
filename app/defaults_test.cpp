#include "app/defaults.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/run_error.h"

namespace kelvora {
namespace {

struct DefaultsCase {
  const char* what;
  double code;
  std::vector<std::string> answers;
  std::vector<double> expected;
};

Value run_defaults(double code, const std::vector<std::string>& answers,
                   ScriptedConsole* console_out = nullptr) {
  ScriptedConsole console(answers);
  Value result = defaults(console, Value::scalar(code));
  EXPECT_EQ(console.remaining(), 0u) << "every scripted answer is read";
  if (console_out != nullptr) *console_out = console;
  return result;
}

class DefaultsTable : public testing::TestWithParam<DefaultsCase> {};

TEST_P(DefaultsTable, ReturnsTheGroupRow) {
  const DefaultsCase& c = GetParam();
  EXPECT_EQ(run_defaults(c.code, c.answers), Value::row(c.expected)) << c.what;
}

const std::vector<std::string> kEnters(9, "");

INSTANTIATE_TEST_SUITE_P(
    Codes, DefaultsTable,
    testing::Values(
        DefaultsCase{"initial conditions form, all Enter equals code 2",
                     1,
                     std::vector<std::string>(8, ""),
                     {15.0, 1.16, 0.1, 0, 100.0, 0.5, 5.0, 298.0, 0}},
        DefaultsCase{"initial conditions form stores typed answers",
                     1,
                     {
                         "20",
                         "",
                         "0.2",
                         "",
                         "",
                         "",
                         "5.5",
                         "300",
                     },
                     {20, 1.16, 0.2, 0, 100.0, 0.5, 5.5, 300, 0}},
        DefaultsCase{
            "initial condition defaults", 2, {}, {15.0, 1.16, 0.1, 0, 100.0, 0.5, 5.0, 298.0, 0}},
        DefaultsCase{"set point form stores 0.042 on Enter, not 0.0426",
                     3,
                     std::vector<std::string>(6, ""),
                     {8.6, 30.0, 0.042, 296.0, 5.0, 298.0}},
        DefaultsCase{"set point defaults", 4, {}, {8.6, 30.0, 0.0426, 296.0, 5.0, 298.0}},
        DefaultsCase{"temperature form, open loop asks nothing more",
                     5,
                     {"0"},
                     {0, 70, 0.5, 1.6, 5, 0.8, 0.05}},
        DefaultsCase{
            "temperature form, mode 2 is open loop too", 5, {"2"}, {0, 70, 0.5, 1.6, 5, 0.8, 0.05}},
        DefaultsCase{"temperature form, all Enter equals code 6",
                     5,
                     std::vector<std::string>(7, ""),
                     {1, 70, 0.5, 1.6, 5, 0.8, 0.05}},
        DefaultsCase{"temperature form, typed gains",
                     5,
                     {"1", "60", "", "", "4", "", "0.1"},
                     {1, 60, 0.5, 1.6, 4, 0.8, 0.1}},
        DefaultsCase{"temperature defaults", 6, {}, {1, 70, 0.5, 1.6, 5, 0.8, 0.05}},
        DefaultsCase{"pH form, all Enter equals code 8 with Enter",
                     7,
                     std::vector<std::string>(8, ""),
                     {1, 0.0001, 8.4, 0.125, 0.0008, 4.2, 0.2625, 0.05}},
        DefaultsCase{"pH form asks the gap before the gains",
                     7,
                     {"", "0.1", "0.0002", "", "", "", "", ""},
                     {1, 0.0002, 8.4, 0.125, 0.0008, 4.2, 0.2625, 0.1}},
        DefaultsCase{
            "pH form, open loop", 7, {"0"}, {0, 0.0001, 8.4, 0.125, 0.0008, 4.2, 0.2625, 0.05}},
        DefaultsCase{"pH defaults still ask the gap",
                     8,
                     {"0.02"},
                     {1, 0.0001, 8.4, 0.125, 0.0008, 4.2, 0.2625, 0.02}},
        DefaultsCase{
            "fault form, Enter is normal operation", 9, {""}, {0, 3, 1, -30, -0.005, 60, 200}},
        DefaultsCase{"fault form, 0 still opens the form; step leaves the slope 0",
                     9,
                     {"0", "3", "1", "-30", "60", "200"},
                     {1, 3, 1, -30, 0, 60, 200}},
        DefaultsCase{"fault form, ramp leaves the step 0",
                     9,
                     {"1", "2", "0", "-0.005", "60", "200"},
                     {1, 2, 0, 0, -0.005, 60, 200}},
        DefaultsCase{"fault form, type 2 asks neither magnitude",
                     9,
                     {"1", "1", "2", "10", "20"},
                     {1, 1, 2, 0, 0, 10, 20}},
        DefaultsCase{"fault form repeats unanswered questions",
                     9,
                     {"1", "", "1", "", "1", "", "-50", "", "10", "", "20"},
                     {1, 1, 1, -50, 0, 10, 20}},
        DefaultsCase{"fault defaults", 10, {}, {0, 3, 1, -30, -0.005, 60, 200}},
        DefaultsCase{"plot menu, Enter is all plots", 11, {""}, {5}},
        DefaultsCase{"plot menu returns any answer unchecked", 11, {"7"}, {7}},
        DefaultsCase{"no plots", 12, {}, {0}}));

TEST(Defaults, PlotMenuAndGapQuestionTranscripts) {
  ScriptedConsole menu({""});
  defaults(menu, Value::scalar(11));
  EXPECT_EQ(menu.transcript(),
            "Choose variable groups to be plotted...\n1. Manipulated variables\n"
            "2. Controlled variables\n3. Inputs & generated heat\n"
            "4. Outputs (state variables)\n5. Plot all\nYour choice:[Default=5] \n");

  ScriptedConsole gap({""});
  defaults(gap, Value::scalar(8));
  EXPECT_EQ(gap.transcript(), "Set point gap for acid flow (Default=0.05): \n");

  ScriptedConsole silent({});
  defaults(silent, Value::scalar(12));
  EXPECT_EQ(silent.transcript(), "");
}

TEST(Defaults, InitialConditionsFormAsksEightQuestionsInOrder) {
  ScriptedConsole console(std::vector<std::string>(8, ""));
  defaults(console, Value::scalar(1));
  EXPECT_EQ(
      console.transcript(),
      "Substrate conc. (g/L):(15.0) \nDO conc. (mmole/L):(1.16) \nBiomass conc. (g/L):(0.1) \n"
      "Penicillin conc. (g/L):(0) \nCulture volume (L):(100.0) \nCO2 conc. (mmole/L):(0.5) \n"
      "pH:(5.0) \nTemperature (K):(298.0) \n");
}

TEST(Defaults, UnknownCodeAsksNothingAndLeavesTheResultUnassigned) {
  for (const Value& code :
       {Value::scalar(13), Value::scalar(0), Value::empty(), Value::row({1, 2})}) {
    ScriptedConsole console({});
    testing::internal::CaptureStderr();
    const Value result = defaults(console, code);
    const std::string warning = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(result.is_absent());
    EXPECT_EQ(console.transcript(), "");
    EXPECT_NE(warning.find("\"A\""), std::string::npos) << warning;
    EXPECT_NE(warning.find("defaults"), std::string::npos) << warning;
  }
}

TEST(Defaults, AnswerOfSeveralNumbersCannotFillOneElement) {
  ScriptedConsole console({"[1 2]"});
  EXPECT_THROW(defaults(console, Value::scalar(1)), RunError);
}

TEST(Defaults, EndOfInputInTheFaultFormEndsTheRun) {
  ScriptedConsole console({"1", ""});
  EXPECT_THROW(defaults(console, Value::scalar(9)), RunError);
}

}  // namespace
}  // namespace kelvora
