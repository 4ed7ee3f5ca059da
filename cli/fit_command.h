// `kelvora fit`: model parameters fitted to batches by the Python package's `kelvora.fit`,
// started from the command-line program.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "cli/commands.h"

namespace kelvora::cli {

struct FitOptions {
  std::vector<std::string> data;
  std::string parameters;
  std::string initial;
  std::string config;
  std::string columns;
  std::vector<std::string> sd;
  std::string measurements;
  std::vector<std::string> start;
  std::vector<std::string> bounds;
  std::string max_evaluations;
  std::string jobs;
  std::string ci;
  std::string output;
  std::string kinetics;
  bool overwrite = false;
};

inline constexpr const char* kFitSummary =
    "Fit model parameters to batches: estimates, intervals, identifiability, [kinetics].";

// Declares the options of `kelvora fit` on `command`, bound to `options`.
void declare_fit_options(CLI::App& command, FitOptions& options);

// The entry of the program's subcommand table.
Action declare_fit(CLI::App& command);

// The argument list of the Python fit for `options`: `-m kelvora.fit DATA... --parameters
// ...`, each option one element, nothing for a shell to read.
std::vector<std::string> fit_arguments(const FitOptions& options);

// Replaces this process by Debian's interpreter running the fit, with the build's package
// first on PYTHONPATH; returns 1 only when the interpreter cannot be started.
int run_fit(const FitOptions& options);

}  // namespace kelvora::cli
