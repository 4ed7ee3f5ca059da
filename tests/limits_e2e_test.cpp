// Answers a careless script might give that ask for more than the machine has: the run ends
// with a clear message and status 1 before the batch takes any memory, or the answer is
// refused and the question asked again.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/program_run.h"

namespace kelvora::testing {
namespace {

bool starts_with(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(Limits, SimulationTimesBeyondTheMemoryEndTheRunBeforeTheBatch) {
  struct Case {
    std::string tt;
    std::string as_shown;
    std::string intervals;
  } cases[] = {
      {"1e9", "1000000000", "5000000000"},
      {"1e18", "1e+18", "5000000000000000000"},
      {"1e20", "1e+20", "5e+20"},
      {"1e300", "1e+300", "5e+300"},
  };
  // The current build asks about the feed profile, the earlier one does not.
  const std::vector<std::string> current_tail = {"", "", "", "1", "", "", "", "0", "12", ""};
  const std::vector<std::string> earlier_tail = {"", "", "", "1", "", "", "", "12", ""};
  for (const Case& c : cases) {
    for (const auto& [program, tail] :
         {std::pair{"kelvorav20", current_tail}, std::pair{"kelvorav20-earlier", earlier_tail}}) {
      std::vector<std::string> answers = {c.tt, "0.2"};
      answers.insert(answers.end(), tail.begin(), tail.end());
      const ProgramRun run = run_program(program, answers);
      SCOPED_TRACE(std::string(program) + " " + c.tt);
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_TRUE(starts_with(run.err, "The simulation time of " + c.as_shown +
                                           " h at a sampling time of 0.2 h makes " + c.intervals +
                                           " sampling intervals, more than this machine can "
                                           "hold: a batch needs about 512 bytes per interval, so "
                                           "its "))
          << run.err;
      EXPECT_NE(run.err.find(" GB of memory hold at most "), std::string::npos) << run.err;
      EXPECT_TRUE(ends_with(run.err, " intervals.\n")) << run.err;
      EXPECT_FALSE(run.has_file("output.txt"));
    }
  }
}

TEST(Limits, AShortAnswerAskingForGigabytesIsRefusedAndTheQuestionAskedAgain) {
  // 80 KB: a 20000-element column times a 20000-element row would be 4e8 elements (3.2 GB).
  std::string column = "[", row = "[";
  for (int i = 0; i < 20000; ++i) {
    column += "1;";
    row += "1 ";
  }
  const std::string line = column + "]*" + row + "]";
  const ProgramRun run =
      run_program("kelvorav20", {line, "60", "0.5", "", "", "", "1", "", "", "", "0", "12", "0"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("Simulation time (h): Simulation time (h): Sampling time (h): "),
            std::string::npos);
  EXPECT_NE(run.err.find("the result would have 400000000 elements, more than the 10000000 an "
                         "answer may have at column 40003"),
            std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace kelvora::testing
