// `kelvora benchmark`: the fault-detection benchmark of the Python package, started from the
// command-line program.
#pragma once

#include <CLI/CLI.hpp>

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

// Adds the `benchmark` subcommand with its options (bound to `options`) to `app`.
CLI::App* add_benchmark_command(CLI::App& app, BenchmarkOptions& options);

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
