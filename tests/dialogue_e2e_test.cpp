// The dialogue as a user with piped answers sees it: exact transcripts of standard output,
// errors and exit codes of both builds.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/program_run.h"

namespace kelvora::testing {
namespace {

const std::string kProgram = "kelvorav20";
const std::string kEarlier = "kelvorav20-earlier";

const std::string kBanner =
    "|*********************************************************|\n"
    "|                 Kelvora v2.0                            |\n"
    "|                                                         |\n"
    "|   kelvorav20.exe - Penicillin production simulator      |\n"
    "|                                                         |\n"
    "|   This software is developed by                         |\n"
    "|   the Kelvora process simulation team                   |\n"
    "|                                                         |\n"
    "|   Fermentation modelling and control group              |\n"
    "|   Kelvora bioprocess laboratory                         |\n"
    "|   Copyright (c) Kelvora developers.                     |\n"
    "|   All rights reserved.                                  |\n"
    "|                                                         |\n"
    "|   Questions, remarks and bug reports are welcome:       |\n"
    "|   kelvora-team@example.org                              |\n"
    "|                                                         |\n"
    "|*********************************************************|\n";

const std::string kBlank = " \n";
const std::string kTimes = "Simulation time (h): Sampling time (h): ";
const std::string kGroups =
    "Enter initial conditions (type 1) / Defaults (Hit Enter): " + kBlank +
    "Enter set points (type 3) / Defaults (Hit Enter): " + kBlank +
    "Enter temperature controller settings (type 5) / Defaults (Hit Enter): " + kBlank;
const std::string kPhType = "Choose controller type for pH (On-Off / PID) (0 / 1): ";
const std::string kPhSettings =
    "Enter pH PID controller settings (type 7) / Defaults (Hit Enter): ";
const std::string kGap = "Set point gap for acid flow (Default=0.05): ";
const std::string kConditions = "Enter simulation conditions (type 9) / Defaults (Hit Enter): ";
const std::string kProfile = "Do you want to generate glucose feed profile (Yes=Hit Enter, No=0): ";
const std::string kShape = "Ramp (1=Default), Exponential (2): ";
const std::string kSlope = "Please enter drift slope (+/-, e.g., 0.001): ";
const std::string kRate = "Please enter exponential constant (+/-, e.g., 0.001): ";
const std::string kPlots =
    "Choose the plot(s) to be generated (Defaults (Hit Enter)) / No plots: (12) ";
const std::string kMenu =
    "Choose variable groups to be plotted...\n1. Manipulated variables\n2. Controlled variables\n"
    "3. Inputs & generated heat\n4. Outputs (state variables)\n5. Plot all\nYour "
    "choice:[Default=5] ";
const std::string kFile =
    "Do you want to write simulation results into a text file? [Yes (1 by default) / No (0)]: ";
const std::string kFileName = "Please type the full output file name (mydata.txt) in quotes: ";

// Everything up to the profile question, for a PID batch on default settings.
const std::string kHead = kBanner + kBlank + kTimes + kBlank + kGroups + kPhType + kBlank +
                          kPhSettings + kGap + kBlank + kConditions + kBlank;

struct Script {
  const char* what;
  std::string program;
  std::vector<std::string> answers;
  std::string transcript;
  const char* file;  // the results file expected, or nullptr for none

  friend void PrintTo(const Script& s, std::ostream* os) { *os << s.what; }
};

class Transcripts : public ::testing::TestWithParam<Script> {};

TEST_P(Transcripts, StandardOutputIsExact) {
  const Script& s = GetParam();
  const ProgramRun run = run_program(s.program, s.answers);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, s.transcript);
  if (s.file != nullptr) {
    EXPECT_TRUE(run.has_file(s.file)) << s.file;
  }
  for (const char* other : {"output.txt", "mine.txt"}) {
    if (s.file == nullptr || std::string(other) != s.file) {
      EXPECT_FALSE(run.has_file(other)) << other;
    }
  }
}

// A short batch keeps each run fast: 60 h at 0.5 h is 120 intervals.
INSTANTIATE_TEST_SUITE_P(
    Dialogue, Transcripts,
    ::testing::Values(
        Script{"all defaults",
               kProgram,
               {"60", "0.5", "", "", "", "1", "", "", "", "", "", "", "12", ""},
               kHead + kProfile + kShape + kSlope + kBlank + kPlots + kFile,
               "output.txt"},
        Script{"empty mandatory answers repeat their question",
               kProgram,
               {"", "60", "", "0.5", "", "", "", "", "1", "", "", "", "0", "12", "0"},
               kBanner + kBlank +
                   "Simulation time (h): Simulation time (h): Sampling time (h): "
                   "Sampling time (h): " +
                   kBlank + kGroups + kPhType + kPhType + kBlank + kPhSettings + kGap + kBlank +
                   kConditions + kBlank + kProfile + kBlank + kPlots + kFile,
               nullptr},
        Script{"on-off pH control asks only the gap",
               kProgram,
               {"60", "0.5", "", "", "", "0", "", "", "0", "12", "0"},
               kBanner + kBlank + kTimes + kBlank + kGroups + kPhType + kBlank + kGap + kBlank +
                   kConditions + kBlank + kProfile + kBlank + kPlots + kFile,
               nullptr},
        Script{"profile refused and file answer 2",
               kProgram,
               {"60", "0.5", "", "", "", "1", "", "", "", "5", "12", "2"},
               kHead + kProfile + kBlank + kPlots + kFile,
               nullptr},
        Script{"exponential asks its constant; file answer 1 then Enter",
               kProgram,
               {"60", "0.5", "", "", "", "1", "", "", "", "", "2", "", "12", "1", ""},
               kHead + kProfile + kShape + kRate + kBlank + kPlots + kFile + kFileName,
               "output.txt"},
        Script{
            "shape 3 is a ramp; file answer 1 then a quoted name",
            kProgram,
            {"60", "0.5", "", "", "", "1", "", "", "", "", "3", "-0.0001", "12", "1", "'mine.txt'"},
            kHead + kProfile + kShape + kSlope + kBlank + kPlots + kFile + kFileName,
            "mine.txt"},
        Script{"plot menu",
               kProgram,
               {"60", "0.5", "", "", "", "1", "", "", "", "", "", "", "", "0", "0"},
               kHead + kProfile + kShape + kSlope + kBlank + kPlots + kMenu + kFile,
               nullptr},
        Script{"a fault through the entry form",
               kProgram,
               {"60", "0.5", "",    "",   "",   "1", "", "", "9",  "1",
                "3",  "1",   "-30", "20", "40", "",  "", "", "12", "0"},
               kHead.substr(0, kHead.size() - kConditions.size() - kBlank.size()) + kConditions +
                   "Disturbance introduction (type 1) / Normal operation (Hit Enter=Default): "
                   "Variable no. that the fault to be introduced (1,2 or 3): Fault type (Step:1, "
                   "Ramp:0): "
                   "Fault magnitude for step (+/- % of set point): Fault introduction time (h): "
                   "Fault termination time (h): " +
                   kBlank + kProfile + kShape + kSlope + kBlank + kPlots + kFile,
               nullptr},
        Script{"code 2 at the simulation conditions: a 1-by-9 vector, no fault",
               kProgram,
               {"60", "0.5", "", "", "", "1", "", "", "2", "", "", "", "12", ""},
               kHead + kProfile + kShape + kSlope + kBlank + kPlots + kFile,
               "output.txt"},
        Script{"code 8 at the temperature question asks the gap and runs",
               kProgram,
               {"60", "0.5", "", "", "8", "", "1", "", "", "", "0", "12", "0"},
               kBanner + kBlank + kTimes + kBlank +
                   "Enter initial conditions (type 1) / Defaults (Hit Enter): " + kBlank +
                   "Enter set points (type 3) / Defaults (Hit Enter): " + kBlank +
                   "Enter temperature controller settings (type 5) / Defaults (Hit Enter): " +
                   kGap + kBlank + kPhType + kBlank + kPhSettings + kGap + kBlank + kConditions +
                   kBlank + kProfile + kBlank + kPlots + kFile,
               nullptr},
        Script{"earlier build: no profile, pH prompt without colon",
               kEarlier,
               {"60", "0.5", "", "", "", "1", "", "", "", "12", ""},
               kBanner + kBlank + kTimes + kBlank + kGroups +
                   "Choose controller type for pH (On-Off / PID) (0 / 1) " + kBlank + kPhSettings +
                   kGap + kBlank + kConditions + kBlank + kPlots + kFile,
               "output.txt"}));

TEST(Errors, AnArgumentEndsTheRunBeforeTheBanner) {
  for (const std::string& program : {kProgram, kEarlier}) {
    const ProgramRun run = run_program(program, {}, {"extra"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "Run-time Error: File: kelvorav20 Line: 1 Column: 1 The function \"kelvorav20\" was "
              "called with more than the declared number of inputs (0).\n");
  }
}

TEST(Errors, EndOfInputAtAMandatoryQuestionEndsTheRun) {
  const ProgramRun run = run_program(kProgram, {"", ""});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("Simulation time (h): "), std::string::npos) << run.err;
  EXPECT_EQ(run.out,
            kBanner + kBlank + "Simulation time (h): Simulation time (h): Simulation time (h): ");
}

TEST(Errors, ABadLineIsExplainedAndTheQuestionRepeated) {
  const ProgramRun run = run_program(
      kProgram, {"mydata.txt", "[1 2", "60", "0.5", "", "", "", "1", "", "", "", "0", "12", "0"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out.find("Simulation time (h): Simulation time (h): Simulation time (h): Sampling"),
            kBanner.size() + kBlank.size());
  EXPECT_NE(run.err.find("mydata"), std::string::npos) << run.err;
}

TEST(Errors, UnsupportedTimesAreRefusedBeforeAnyWork) {
  struct Case {
    std::vector<std::string> times;
    const char* expected;
  };
  const Case cases[] = {
      {{"-5", "0.5"}, "simulation time"},
      {{"60", "0"}, "sampling time"},
      {{"60", "0.005"}, "0.01 h"},
      {{"[60 70]", "0.5"}, "tt"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> answers = c.times;
    for (const char* a : {"", "", "", "1", "", "", "", "0", "12", ""}) answers.push_back(a);
    const ProgramRun run = run_program(kProgram, answers);
    EXPECT_EQ(run.exit_code, 1) << c.expected;
    EXPECT_NE(run.err.find(c.expected), std::string::npos) << run.err;
    EXPECT_FALSE(run.has_file("output.txt"));
  }
}

TEST(Errors, ASimulationTooShortForTheFilterEndsWithItsMessage) {
  const ProgramRun run =
      run_program(kProgram, {"58.2", "0.2", "", "", "", "1", "", "", "", "0", "12", ""});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "Data must have length more than 3 times filter order.\n");
  EXPECT_FALSE(run.has_file("output.txt"));
}

TEST(Errors, AnUnknownPhControllerTypeEndsAfterTheLoopNamingTheAcidFlow) {
  const ProgramRun run =
      run_program(kProgram, {"60", "0.5", "", "", "", "2", "", "", "", "0", "12", ""});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("\"fla\""), std::string::npos) << run.err;
  EXPECT_FALSE(run.has_file("output.txt"));
}

TEST(Errors, AnUnknownPlotCodeStillLeavesTheResultsFileThenEndsNamingThePlotChoice) {
  const ProgramRun run =
      run_program(kProgram, {"60", "0.5", "", "", "", "1", "", "", "", "0", "13", ""});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("\"A\""), std::string::npos) << "defaults assigned nothing: " << run.err;
  EXPECT_NE(run.err.find("\"plotflag\""), std::string::npos) << run.err;
  EXPECT_TRUE(run.has_file("output.txt"));
}

}  // namespace
}  // namespace kelvora::testing
