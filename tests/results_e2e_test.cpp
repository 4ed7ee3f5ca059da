// What a batch leaves behind: the results file and the figure files.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/program_run.h"

namespace kelvora::testing {
namespace {

using Table = std::vector<std::vector<double>>;

// Splits a results file into rows of numbers, checking the layout on the way: tab
// separators, a line feed after every row, no carriage returns.
Table parse_results(const std::string& text) {
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_TRUE(!text.empty() && text.back() == '\n');
  Table rows;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::vector<double> row;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, '\t');)
      row.push_back(std::strtod(field.c_str(), nullptr));
    rows.push_back(row);
  }
  return rows;
}

// A 60 h batch at 0.5 h on defaults; `plots` and `file` answer the last two questions.
std::vector<std::string> batch_answers(const std::string& plots, const std::string& file) {
  return {"60", "0.5", "", "", "", "1", "", "", "", "", "", "", plots, file};
}

TEST(ResultsFile, HoldsOneRowOfEighteenColumnsPerInterval) {
  const ProgramRun run = run_program("kelvorav20", batch_answers("12", ""));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Table rows = parse_results(run.file("output.txt"));
  ASSERT_EQ(rows.size(), 120u);
  for (const auto& row : rows) ASSERT_EQ(row.size(), 18u);

  constexpr double kAdded = 0x1p-52;  // the driver adds 2^-52 to every entry
  const std::vector<double>& first = rows.front();
  // The file keeps every bit: an entry that was 0 reads back as 2^-52, small ones carry it.
  EXPECT_EQ(first[0], kAdded) << "time";
  EXPECT_EQ(first[3], kAdded) << "the first interval is never fed";
  EXPECT_EQ(first[5], 15) << "substrate: 2^-52 is below half the spacing of doubles near 15";
  EXPECT_EQ(first[9], 100) << "volume";
  EXPECT_NEAR(first[11], 5, 1e-12) << "pH";
  EXPECT_EQ(first[12], 298) << "temperature";
  EXPECT_NEAR(first[6], 100, 2) << "dissolved oxygen in percent of its start, with noise";
  EXPECT_EQ(rows[1][0], 0.5 + kAdded);
  EXPECT_DOUBLE_EQ(rows.back()[0], 59.5);

  for (std::size_t k = 0; k < rows.size(); ++k) {
    if (rows[k][5] - kAdded >= 0.3) {
      EXPECT_EQ(rows[k][3], kAdded) << "feed guard, row " << k + 1;
    }
  }
  bool fed = false;
  for (const auto& row : rows) fed = fed || row[3] > 0.01;
  EXPECT_TRUE(fed) << "the batch is fed once the substrate falls below 0.3 g/L";
}

TEST(ResultsFile, SameAnswersGiveTheSameFileByteForByte) {
  const ProgramRun a = run_program("kelvorav20", batch_answers("12", ""));
  const ProgramRun b = run_program("kelvorav20", batch_answers("12", ""));
  ASSERT_EQ(a.exit_code, 0);
  ASSERT_EQ(b.exit_code, 0);
  EXPECT_EQ(a.file("output.txt"), b.file("output.txt"));
}

TEST(ResultsFile, EarlierBuildRunsTheSameBatchWithoutTheFeedProfile) {
  const ProgramRun current =
      run_program("kelvorav20", {"60", "0.5", "", "", "", "1", "", "", "", "0", "12", ""});
  const ProgramRun earlier =
      run_program("kelvorav20-earlier", {"60", "0.5", "", "", "", "1", "", "", "", "12", ""});
  ASSERT_EQ(current.exit_code, 0) << current.err;
  ASSERT_EQ(earlier.exit_code, 0) << earlier.err;
  EXPECT_EQ(current.file("output.txt"), earlier.file("output.txt"))
      << "with the profile off both builds run the same batch";
}

TEST(ResultsFile, AnyCodesVectorAtTheSimulationConditionsRunsWithoutAFault) {
  // Code 2 gives a 1-by-9 vector whose switch is 15; code 6 gives switch 1 on row 70 with
  // fault type 0.5. Neither is a step or a ramp, so neither changes the batch.
  const ProgramRun defaults = run_program("kelvorav20", batch_answers("12", ""));
  ASSERT_EQ(defaults.exit_code, 0) << defaults.err;
  for (const char* code : {"2", "6"}) {
    const ProgramRun run = run_program(
        "kelvorav20", {"60", "0.5", "", "", "", "1", "", "", code, "", "", "", "12", ""});
    ASSERT_EQ(run.exit_code, 0) << "code " << code << ": " << run.err;
    EXPECT_EQ(run.err, "") << "code " << code;
    EXPECT_EQ(run.file("output.txt"), defaults.file("output.txt")) << "code " << code;
  }
}

TEST(ResultsFile, AGroupTooShortEndsTheRunWithTheIndexErrorAndNoFile) {
  // Code 4's six set points at the simulation conditions: the fault's end time is missing.
  const ProgramRun run =
      run_program("kelvorav20", {"60", "0.5", "", "", "", "1", "", "", "4", "", "", "", "12", ""});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err,
            "Index exceeds matrix dimensions: element 7 of \"faultinfo\", which holds 6 "
            "numbers.\n");
  EXPECT_FALSE(run.has_file("output.txt"));
}

TEST(ResultsFile, AFailingWriteEndsTheRunWithTheReason) {
  const ProgramRun run = run_program("kelvorav20", {"60", "0.5", "", "", "", "1", "", "", "", "",
                                                    "", "", "12", "1", "'/dev/full'"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("/dev/full"), std::string::npos) << run.err;
}

TEST(ResultsFile, AWriteThatRunsOutOfRoomLeavesTheEarlierFileWhole) {
  // 20 blocks of 512 bytes: far less than the batch's file of about 40 KB.
  const std::string earlier = "0.5\t8.6\tan earlier result\n";
  RunSetup setup{.files = {{"output.txt", earlier}}, .file_size_blocks = 20};
  const ProgramRun run = run_program("kelvorav20", batch_answers("12", ""), setup);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "Could not write file output.txt: File too large\n");
  EXPECT_EQ(run.file("output.txt"), earlier);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(run.folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"answers.in", "output.txt", "stderr.txt", "stdout.txt"}))
      << "no partial or temporary file beside it";
}

TEST(Figures, PlotChoiceFiveSavesFourFiguresAndNoPlotsSavesNone) {
  // Enter at the plot question shows the menu; Enter there chooses all plots.
  const ProgramRun run = run_program(
      "kelvorav20", {"60", "0.5", "", "", "", "1", "", "", "", "", "", "", "", "", "0"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  for (int n = 1; n <= 4; ++n) {
    const std::string name = "figure" + std::to_string(n) + ".png";
    ASSERT_TRUE(run.has_file(name)) << name;
    EXPECT_EQ(run.file(name).substr(1, 3), "PNG");
  }
  EXPECT_FALSE(run.has_file("figure5.png"));
  EXPECT_FALSE(run.has_file("output.txt"));

  const ProgramRun none = run_program("kelvorav20", batch_answers("12", "0"));
  ASSERT_EQ(none.exit_code, 0);
  EXPECT_FALSE(none.has_file("figure1.png"));
}

// A program copied away from its figure module still ends a run with figures in order: the
// results and the reason, exit status 1, no abort.
TEST(Figures, AMissingFigureModuleIsReportedAndTheRunEndsWithStatusOne) {
  const std::filesystem::path alone =
      std::filesystem::temp_directory_path() / ("kelvora-alone-" + std::to_string(::getpid()));
  std::filesystem::create_directories(alone);
  std::filesystem::copy_file(std::filesystem::path(std::getenv("KELVORA_BIN")) / "kelvorav20",
                             alone / "kelvorav20",
                             std::filesystem::copy_options::overwrite_existing);
  const ProgramRun run =
      run_program((alone / "kelvorav20").string(),
                  {"60", "0.5", "", "", "", "1", "", "", "", "", "", "", "", "", ""});
  std::filesystem::remove_all(alone);
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_NE(
      run.err.find("Cannot load the figure module " + (alone / "libkelvora_figures.so").string()),
      std::string::npos)
      << run.err;
  EXPECT_TRUE(run.has_file("output.txt"));
  EXPECT_FALSE(run.has_file("figure1.png"));
}

}  // namespace
}  // namespace kelvora::testing
