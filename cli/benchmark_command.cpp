#include "cli/benchmark_command.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include "cli/number_options.h"

namespace kelvora::cli {
namespace {

// The project runs Python only through Debian's interpreter, whose packages (numpy, pandas,
// scikit-learn, matplotlib, h5py) the package is built and tested against; another python3
// earlier on PATH must not be picked up.
constexpr const char* kInterpreter = "/usr/bin/python3";

// PYTHONPATH with `folder` first and whatever the user had after it.
std::string python_path_with(const std::filesystem::path& folder) {
  std::string path = folder.string();
  if (const char* before = std::getenv("PYTHONPATH"); before != nullptr && *before != '\0') {
    path += ':';
    path += before;
  }
  return path;
}

}  // namespace

void declare_benchmark_options(CLI::App& command, BenchmarkOptions& options) {
  command.footer(
      "Writes into DIR: train.h5 and test.h5 (training and test batches from one seed and a "
      "versioned recipe), benchmark.json (recipe, seed, fault table), baseline.csv (the PCA "
      "baseline's detection and false-alarm table) and chart-*.png (its T2 and SPE charts). "
      "The same seed and scale give the same files.");
  command
      .add_option("-o,--output", options.output,
                  "folder to write (created; must not hold benchmark files)")
      ->required()
      ->option_text("DIR");
  command
      .add_option("--seed", options.seed,
                  "campaign seed of every batch and of the fault draws (default 0)")
      ->check(kWholeNumberText)
      ->option_text("S");
  command
      .add_option("--scale", options.scale,
                  "small: minutes on a laptop; standard: the published size (default small)")
      ->check(CLI::IsMember({"small", "standard"}))
      ->option_text("small|standard");
  command.add_option("--jobs", options.jobs, "batches simulated at once (default: all cores)")
      ->check(kJobsText)
      ->option_text("J");
}

Action declare_benchmark(CLI::App& command) {
  auto options = std::make_shared<BenchmarkOptions>();
  declare_benchmark_options(command, *options);
  return [options] { return run_benchmark(*options); };
}

std::vector<std::string> benchmark_arguments(const BenchmarkOptions& options) {
  std::vector<std::string> arguments = {"-m",           "kelvora.benchmark", "-o",
                                        options.output, "--scale",           options.scale};
  if (options.seed) {
    arguments.insert(arguments.end(), {"--seed", std::to_string(*options.seed)});
  }
  if (options.jobs) {
    arguments.insert(arguments.end(), {"--jobs", std::to_string(*options.jobs)});
  }
  return arguments;
}

std::optional<std::filesystem::path> package_folder(const std::filesystem::path& executable) {
  const std::filesystem::path folder = executable.parent_path().parent_path() / "python";
  std::error_code error;
  if (std::filesystem::is_regular_file(folder / "kelvora" / "benchmark.py", error)) {
    return folder;
  }
  return std::nullopt;
}

int run_benchmark(const BenchmarkOptions& options) {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    if (auto folder = package_folder(executable)) {
      ::setenv("PYTHONPATH", python_path_with(*folder).c_str(), 1);
    }
  }
  std::vector<std::string> arguments = benchmark_arguments(options);
  std::vector<char*> argv = {const_cast<char*>(kInterpreter)};
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::cout.flush();
  std::cerr.flush();
  ::execv(kInterpreter, argv.data());
  std::cerr << "kelvora benchmark: cannot start " << kInterpreter << ": " << std::strerror(errno)
            << "\n";
  return 1;
}

}  // namespace kelvora::cli
