#include "cli/benchmark_command.h"

#include <iostream>
#include <memory>
#include <vector>

#include "cli/number_options.h"
#include "cli/python_interpreter.h"

namespace kelvora::cli {
void declare_benchmark_options(CLI::App& command, BenchmarkOptions& options) {
  command.footer(
      "Without a subcommand, builds the benchmark into DIR. Recipe 2 writes train.h5, "
      "validation.h5, test.h5 and test-novel.h5 (separate seeds, disjoint batches; every "
      "batch's faults, variation and detectability in /batches) and manifest.json (sizes and "
      "SHA-256 of every file). Recipe 1 writes train.h5, test.h5, benchmark.json, "
      "baseline.csv, chart-*.png and manifest.json. The same seed, scale and recipe give the "
      "same files.");
  command.require_subcommand(0, 1);
  command.add_option("-o,--output", options.output,
                     "folder to write (created; must not hold benchmark files)")
      ->option_text("DIR");
  command
      .add_option("--seed", options.seed, "benchmark seed: every batch and fault draw (default 0)")
      ->check(kWholeNumberText)
      ->option_text("S");
  command
      .add_option("--scale", options.scale,
                  "small: minutes on a laptop (20 test runs per fault kind); standard: 200; "
                  "large: 500 per kind in train and test (default small; recipe 1: small, "
                  "standard)")
      ->check(CLI::IsMember({"small", "standard", "large"}))
      ->option_text("small|standard|large");
  command.add_option("--recipe", options.recipe, "recipe version, 1 or 2 (default 2)")
      ->check(CLI::IsMember({1, 2}))
      ->option_text("1|2");
  command.add_option("--jobs", options.jobs, "batches simulated at once (default: all cores)")
      ->check(kJobsText)
      ->option_text("J");

  CLI::App* verify = command.add_subcommand(
      "verify", "Recompute every file's size and SHA-256 against manifest.json; exit 1 naming "
                "each file that differs.");
  verify->add_option("folder", options.folder, "benchmark folder")->required();
  verify->callback([&options] { options.command = "verify"; });

  CLI::App* score = command.add_subcommand(
      "score", "Score a submission: thresholds at 1 % false alarms on the validation normal "
               "batches, then per set and fault kind detection rate, false-alarm rate, delays, "
               "missed batches, AUC, and the diagnosis accuracy and confusion matrix.");
  score->add_option("folder", options.folder, "benchmark folder")->required();
  score->add_option("submission", options.submission,
                    "CSV with the columns set, batch, time, score and optionally diagnosis, one "
                    "row per sample of validation, test and test-novel")
      ->required();
  score->add_option("-o,--output", options.output, "also write the scores as JSON to this file")
      ->option_text("FILE");
  score->callback([&options] { options.command = "score"; });

  CLI::App* baseline = command.add_subcommand(
      "baseline", "Fit a baseline on train.h5 and write its submission for `score`.");
  baseline->add_option("folder", options.folder, "benchmark folder")->required();
  baseline->add_option("--method", options.method,
                       "pca, dpca (dynamic PCA), mpca (multiway PCA, time-varying limits) or "
                       "forest (a random forest that also diagnoses)")
      ->required()
      ->check(CLI::IsMember(std::vector<std::string>(std::begin(kBaselineMethods),
                                                     std::end(kBaselineMethods))));
  baseline->add_option("-o,--output", options.output, "submission CSV to write")
      ->required()
      ->option_text("FILE");
  baseline->add_option("--jobs", options.jobs, "threads for the forest (default: all cores)")
      ->check(kJobsText)
      ->option_text("J");
  baseline->callback([&options] { options.command = "baseline"; });
}

Action declare_benchmark(CLI::App& command) {
  auto options = std::make_shared<BenchmarkOptions>();
  declare_benchmark_options(command, *options);
  return [options] {
    try {
      benchmark_request(*options);
    } catch (const CLI::Error& e) {
      std::cerr << "kelvora benchmark: " << e.what() << "\n";
      return int{kUsageError};
    }
    return run_benchmark(*options);
  };
}

nlohmann::json benchmark_request(const BenchmarkOptions& options) {
  nlohmann::json request = {{"command", options.command}};
  if (options.command == "build") {
    if (options.output.empty()) throw CLI::RequiredError("--output");
    request["output"] = options.output;
    request["scale"] = options.scale;
    request["recipe"] = options.recipe;
    request["seed"] = options.seed.value_or(0);
  } else {
    request["folder"] = options.folder;
  }
  if (options.command == "score") {
    request["submission"] = options.submission;
    if (!options.output.empty()) request["output"] = options.output;
  }
  if (options.command == "baseline") {
    request["method"] = options.method;
    request["output"] = options.output;
  }
  if (options.jobs) request["jobs"] = *options.jobs;
  return request;
}

int run_benchmark(const BenchmarkOptions& options) {
  return run_python_module("benchmark",
                           {"-m", "kelvora.benchmark", benchmark_request(options).dump()});
}

}  // namespace kelvora::cli
