#include "cli/benchmark_command.h"

#include <iostream>
#include <memory>
#include <vector>

#include "cli/number_options.h"
#include "cli/python_interpreter.h"

namespace kelvora::cli {
void declare_benchmark_options(CLI::App& command, BenchmarkOptions& options) {
  command.footer(
      "Without a subcommand, builds the benchmark into DIR. Recipe 3 writes train.h5, "
      "validation.h5, test.h5, test-novel.h5 and test-multi.h5 (two overlapping faults per "
      "faulty batch, labelled in `fault` and `fault2`); recipe 2 the first four (separate "
      "seeds, disjoint batches; every batch's faults, variation and detectability in "
      "/batches), both with manifest.json (sizes and SHA-256 of every file). Recipe 1 writes "
      "train.h5, test.h5, benchmark.json, baseline.csv, chart-*.png and manifest.json. The "
      "same seed, scale and recipe give the same files.");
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
  command
      .add_option("--test-seed", options.test_seed,
                  "seed of the test sets alone (recipes 2 and 3): train and validation stay "
                  "byte-identical to the build with --seed, so one trained method is scored on "
                  "several fresh test sets (default: the seed)")
      ->check(kWholeNumberText)
      ->option_text("T");
  command.add_option("--recipe", options.recipe, "recipe version, 1, 2 or 3 (default 3)")
      ->check(CLI::IsMember({1, 2, 3}))
      ->option_text("1|2|3");
  command.add_option("--jobs", options.jobs, "batches simulated at once (default: all cores)")
      ->check(kJobsText)
      ->option_text("J");

  CLI::App* verify = command.add_subcommand(
      "verify", "Recompute every file's size and SHA-256 against manifest.json, report files "
                "it does not list and entries outside the folder, check each pack's recipe, "
                "seeds, scale and set; exit 1 naming each problem.");
  verify->add_option("folder", options.folder, "benchmark folder")->required();
  verify->callback([&options] { options.command = "verify"; });

  CLI::App* score = command.add_subcommand(
      "score", "Score a submission: thresholds at 1 % false alarms on the validation normal "
               "batches, then per set and fault kind detection rate, false-alarm rate, delays, "
               "missed batches, AUC, and the diagnosis accuracy and confusion matrix; rules 2 "
               "add persistent batch detection, time to detection, time-matched AUC, 95 % "
               "intervals, balanced accuracy and macro-F1.");
  score->add_option("folder", options.folder, "benchmark folder")->required();
  score->add_option("submission", options.submission,
                    "CSV with the columns set, batch, time, score and optionally diagnosis, one "
                    "row per sample of validation, test and test-novel")
      ->required();
  score->add_option("-o,--output", options.output, "also write the scores as JSON to this file")
      ->option_text("FILE");
  score->add_option("--rules", options.rules,
                    "scoring rules: 2 (the default) or 1 (the first rules, to regenerate "
                    "published scores)")
      ->check(CLI::IsMember({1, 2}))
      ->option_text("1|2");
  score->add_option("--key", options.key,
                    "the key.json of a sealed benchmark: the test sets' labels and faults")
      ->option_text("KEY");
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

  CLI::App* seal = command.add_subcommand(
      "seal", "Write the benchmark without the test sets' labels, true values, fault records "
              "and seeds into PUBLIC, and those answers into a key file: score PUBLIC with "
              "--key. Train and validation are copied unchanged. Needs a build with "
              "--test-seed.");
  seal->add_option("folder", options.folder, "benchmark folder")->required();
  seal->add_option("-o,--output", options.output, "public folder to write (created)")
      ->required()
      ->option_text("PUBLIC");
  seal->add_option("-k,--key", options.key, "key file to write (default: key.json beside PUBLIC)")
      ->option_text("KEY");
  seal->callback([&options] { options.command = "seal"; });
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
    if (options.test_seed) request["test_seed"] = *options.test_seed;
  } else {
    request["folder"] = options.folder;
  }
  if (options.command == "score") {
    request["submission"] = options.submission;
    if (!options.output.empty()) request["output"] = options.output;
    if (options.rules) request["rules"] = *options.rules;
    if (!options.key.empty()) request["key"] = options.key;
  }
  if (options.command == "seal") {
    request["output"] = options.output;
    if (!options.key.empty()) request["key"] = options.key;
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
