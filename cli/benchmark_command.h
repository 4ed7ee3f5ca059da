// `kelvora benchmark`: the fault-detection benchmark, its check and its scorer. The program
// parses every option here, once, and hands the parsed request to the Python package
// (kelvora.benchmark.main), which does the work.
#pragma once

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "cli/commands.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora::cli {

struct BenchmarkOptions {
  std::string command = "build";  // build, verify, score, baseline or seal
  // build (and the output of score, baseline and seal)
  std::string output;
  std::optional<std::uint64_t> seed;
  std::optional<std::uint64_t> test_seed;  // the test sets' own seed (default: the seed)
  std::string scale = "small";
  int recipe = 3;
  std::optional<int> jobs;
  // score: the scoring rules (default: the recipe's) and a sealed benchmark's key
  std::optional<int> rules;
  std::string key;
  // verify, score, baseline: the benchmark's folder
  std::string folder;
  // score: the submission (CSV); baseline: the method
  std::string submission;
  std::string method;
};

// One line on what `kelvora benchmark` does, for the program's list of subcommands.
inline constexpr const char* kBenchmarkSummary =
    "Build the fault-detection benchmark, verify it, score submissions and run baselines.";

// The baselines `kelvora benchmark baseline --method` runs.
inline constexpr const char* kBaselineMethods[] = {"pca", "dpca", "mpca", "forest"};

// Declares the options of `kelvora benchmark` and its subcommands on `command`, bound to
// `options`.
void declare_benchmark_options(CLI::App& command, BenchmarkOptions& options);

// The entry of the program's subcommand table: declares the options and returns the action
// that runs the request (see run_benchmark).
Action declare_benchmark(CLI::App& command);

// The request handed to kelvora.benchmark.main: the command and its options, as JSON.
// Raises CLI::RequiredError when building without an output folder.
nlohmann::json benchmark_request(const BenchmarkOptions& options);

// Replaces this process by the package's Python interpreter (cli/python_interpreter.h)
// running the request, with the build's package first on PYTHONPATH when there is one; its
// exit status becomes the program's. Returns only when the interpreter cannot be started:
// prints why and returns exit status 1.
int run_benchmark(const BenchmarkOptions& options);

}  // namespace kelvora::cli
