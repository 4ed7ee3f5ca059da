// `kelvora benchmark`: the fault-detection benchmark of the Python package, started from the
// command-line program.
#pragma once

#include <CLI/CLI.hpp>

#include "cli/commands.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kelvora::cli {

struct BenchmarkOptions {
  std::string output;
  std::optional<std::uint64_t> seed;
  std::string scale = "small";
  std::optional<int> jobs;
};

// One line on what `kelvora benchmark` does, for the program's list of subcommands.
inline constexpr const char* kBenchmarkSummary =
    "Build the fault-detection benchmark and score the PCA baseline on it.";

// Declares the options of `kelvora benchmark` on `command`, bound to `options`.
void declare_benchmark_options(CLI::App& command, BenchmarkOptions& options);

// The entry of the program's subcommand table: declares the options and returns the action
// that runs the builder (see run_benchmark).
Action declare_benchmark(CLI::App& command);

// The argument list of the Python builder for `options`: `-m kelvora.benchmark -o DIR ...`,
// each option one element, nothing for a shell to read.
std::vector<std::string> benchmark_arguments(const BenchmarkOptions& options);

// The folder that holds the package `kelvora` of the build that `executable` belongs to
// (`<bin>/../python`), or nothing when there is none there (an installed package is then
// found on the interpreter's own path).
std::optional<std::filesystem::path> package_folder(const std::filesystem::path& executable);

// Replaces this process by Debian's interpreter running the builder, with the package's
// folder first on PYTHONPATH; the builder's exit status becomes the program's. Returns
// only when the interpreter cannot be started: prints why and returns exit status 1.
int run_benchmark(const BenchmarkOptions& options);

}  // namespace kelvora::cli
