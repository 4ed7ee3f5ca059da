#include "cli/benchmark_command.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace kelvora::cli {
namespace {

struct ParseCase {
  std::vector<std::string> command_line;
  std::vector<std::string> arguments;
};

std::vector<std::string> parsed_arguments(const std::vector<std::string>& command_line) {
  CLI::App app;
  BenchmarkOptions options;
  declare_benchmark_options(*app.add_subcommand("benchmark"), options);
  std::vector<std::string> reversed(command_line.rbegin(), command_line.rend());
  app.parse(reversed);
  return benchmark_arguments(options);
}

TEST(BenchmarkCommand, OptionsBecomeOneArgumentEach) {
  const std::vector<ParseCase> cases = {
      {{"benchmark", "-o", "out"}, {"-m", "kelvora.benchmark", "-o", "out", "--scale", "small"}},
      {{"benchmark", "--output", "a b; rm -rf x", "--scale", "standard"},
       {"-m", "kelvora.benchmark", "-o", "a b; rm -rf x", "--scale", "standard"}},
      {{"benchmark", "-o", "d", "--seed", "18446744073709551615", "--jobs", "3"},
       {"-m", "kelvora.benchmark", "-o", "d", "--scale", "small", "--seed", "18446744073709551615",
        "--jobs", "3"}},
  };
  for (const ParseCase& c : cases) {
    EXPECT_EQ(parsed_arguments(c.command_line), c.arguments) << c.command_line[2];
  }
}

TEST(BenchmarkCommand, RefusesWhatTheBuilderCannotUse) {
  const std::vector<std::vector<std::string>> bad = {
      {"benchmark"},                                 // no output folder
      {"benchmark", "-o", "d", "--scale", "huge"},   // unknown scale
      {"benchmark", "-o", "d", "--jobs", "0"},       // no worker
      {"benchmark", "-o", "d", "--seed", "-1"},      // seeds are unsigned
      {"benchmark", "-o", "d", "--seed", "twelve"},  // not a number
  };
  for (const auto& command_line : bad) {
    EXPECT_THROW(parsed_arguments(command_line), CLI::ParseError) << command_line.back();
  }
}

TEST(BenchmarkCommand, PackageFolderBesideTheExecutable) {
  const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                     ("kelvora-benchmark-command-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "bin");
  EXPECT_EQ(package_folder(root / "bin" / "kelvora"), std::nullopt);
  std::filesystem::create_directories(root / "python" / "kelvora");
  std::ofstream(root / "python" / "kelvora" / "benchmark.py") << "\n";
  EXPECT_EQ(package_folder(root / "bin" / "kelvora"), root / "python");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kelvora::cli
