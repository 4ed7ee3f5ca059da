/*
 * Checks how `kelvora benchmark` command lines become JSON requests, without running the benchmark
 * itself. Both tests go through one helper, which declares the real options on a fresh parser,
 * parses a list of words and builds the request from what was bound. One test compares whole
 * requests with expected objects, the other expects a parse error. Each call has its own parser
 * and options, so no case can affect the next.
 */
#include "cli/benchmark_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvora::cli {
namespace {

// CLI11 consumes a vector of arguments from its back, so the words are reversed before parsing.
// The list holds no program name. A refusal leaves as an exception, from the parser or from
// benchmark_request.
nlohmann::json parsed_request(const std::vector<std::string>& command_line) {
  CLI::App app;
  BenchmarkOptions options;
  declare_benchmark_options(*app.add_subcommand("benchmark"), options);
  std::vector<std::string> reversed(command_line.rbegin(), command_line.rend());
  app.parse(reversed);
  return benchmark_request(options);
}

TEST(BenchmarkCommand, OptionsAreParsedOnceIntoOneRequest) {
  // Objects compare without regard to key order, but an extra or absent key fails: `jobs` appears
  // only when given, while a build without --seed still sends 0. The seed 18446744073709551615 is
  // 2^64 - 1, the largest the 64-bit field holds.
  const std::vector<std::pair<std::vector<std::string>, nlohmann::json>> cases = {
      {{"benchmark", "-o", "out"},
       {{"command", "build"}, {"output", "out"}, {"scale", "small"}, {"recipe", 3}, {"seed", 0}}},
      {{"benchmark", "-o", "out", "--recipe", "2", "--test-seed", "7"},
       {{"command", "build"},
        {"output", "out"},
        {"scale", "small"},
        {"recipe", 2},
        {"seed", 0},
        {"test_seed", 7}}},
      {{"benchmark", "--output", "a b; rm -rf x", "--scale", "large", "--recipe", "1"},
       {{"command", "build"},
        {"output", "a b; rm -rf x"},
        {"scale", "large"},
        {"recipe", 1},
        {"seed", 0}}},
      {{"benchmark", "-o", "d", "--seed", "18446744073709551615", "--jobs", "3"},
       {{"command", "build"},
        {"output", "d"},
        {"scale", "small"},
        {"recipe", 3},
        {"seed", 18446744073709551615ull},
        {"jobs", 3}}},
      {{"benchmark", "verify", "bench"}, {{"command", "verify"}, {"folder", "bench"}}},
      {{"benchmark", "score", "bench", "mine.csv", "-o", "s.json"},
       {{"command", "score"}, {"folder", "bench"}, {"submission", "mine.csv"}, {"output", "s.json"}}},
      {{"benchmark", "score", "public", "mine.csv", "--rules", "1", "--key", "key.json"},
       {{"command", "score"},
        {"folder", "public"},
        {"submission", "mine.csv"},
        {"rules", 1},
        {"key", "key.json"}}},
      {{"benchmark", "seal", "bench", "-o", "public"},
       {{"command", "seal"}, {"folder", "bench"}, {"output", "public"}}},
      {{"benchmark", "baseline", "bench", "--method", "mpca", "-o", "m.csv"},
       {{"command", "baseline"}, {"folder", "bench"}, {"method", "mpca"}, {"output", "m.csv"}}},
  };
  for (const auto& [command_line, request] : cases) {
    EXPECT_EQ(parsed_request(command_line), request) << command_line[1];
  }
}

TEST(BenchmarkCommand, RefusesWhatTheBuilderCannotUse) {
  const std::vector<std::vector<std::string>> bad = {
      {"benchmark"},                                  // no output folder
      {"benchmark", "-o", "d", "--scale", "huge"},    // unknown scale
      {"benchmark", "-o", "d", "--recipe", "4"},      // unknown recipe
      {"benchmark", "-o", "d", "--test-seed", "-2"},  // seeds are unsigned
      {"benchmark", "score", "b", "s.csv", "--rules", "3"},  // unknown rules
      {"benchmark", "seal", "bench"},                 // no public folder
      {"benchmark", "-o", "d", "--jobs", "0"},        // no worker
      {"benchmark", "-o", "d", "--seed", "-1"},       // seeds are unsigned
      {"benchmark", "-o", "d", "--seed", "twelve"},   // not a number
      {"benchmark", "verify"},                        // no folder
      {"benchmark", "score", "bench"},                // no submission
      {"benchmark", "baseline", "bench", "-o", "x"},  // no method
      {"benchmark", "baseline", "bench", "--method", "svm", "-o", "x"},
  };
  // The message uses the last word because the first list has only one, so index 1 would be out of
  // range. CLI::RequiredError derives from CLI::ParseError, so a refusal by benchmark_request
  // counts as well.
  for (const auto& command_line : bad) {
    EXPECT_THROW(parsed_request(command_line), CLI::ParseError) << command_line.back();
  }
}

}  // namespace
}  // namespace kelvora::cli
