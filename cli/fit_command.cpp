#include "cli/fit_command.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>

#include "cli/python_interpreter.h"

namespace kelvora::cli {
void declare_fit_options(CLI::App& command, FitOptions& options) {
  command.footer(
      "Each batch is replayed open loop from its recorded inputs and flows with exact "
      "sensitivities from the core; the weighted least-squares estimates, their standard "
      "errors and 95 % intervals are printed with what the data cannot separate. Writes the "
      "result as JSON (-o, default fit.json) and the estimates as a [kinetics] table beside it "
      "(the same name ending .toml), ready for --config files.");
  command.add_option("data", options.data, "batch files, campaign folders or packs (.h5)")
      ->required()
      ->option_text("DATA...");
  command.add_option("--parameters", options.parameters,
                     "model parameters shared by all batches, comma-separated (the keys of "
                     "[kinetics] in `kelvora defaults`)")
      ->option_text("P1,P2,...");
  command.add_option("--initial", options.initial,
                     "initial states fitted per batch, comma-separated: substrate, biomass, "
                     "penicillin, volume, co2, ph, temperature")
      ->option_text("S1,S2,...");
  command.add_option("--config", options.config,
                     "the batches' configuration (default: the one a campaign carries, else "
                     "the defaults)")
      ->option_text("C");
  command.add_option("--columns", options.columns,
                     "measured columns to fit (default: every one with a known standard "
                     "deviation)")
      ->option_text("C1,C2,...");
  command.add_option("--sd", options.sd, "standard deviation of a measured column (repeatable)")
      ->option_text("COLUMN=SD");
  command.add_option("-o,--output", options.output, "JSON result to write (default fit.json)")
      ->option_text("FILE");
}

Action declare_fit(CLI::App& command) {
  auto options = std::make_shared<FitOptions>();
  declare_fit_options(command, *options);
  return [options] { return run_fit(*options); };
}

std::vector<std::string> fit_arguments(const FitOptions& options) {
  std::vector<std::string> arguments = {"-m", "kelvora.fit"};
  arguments.insert(arguments.end(), options.data.begin(), options.data.end());
  auto add = [&](const char* flag, const std::string& value) {
    if (!value.empty()) arguments.insert(arguments.end(), {flag, value});
  };
  add("--parameters", options.parameters);
  add("--initial", options.initial);
  add("--config", options.config);
  add("--columns", options.columns);
  for (const std::string& sd : options.sd) add("--sd", sd);
  add("--output", options.output);
  return arguments;
}

int run_fit(const FitOptions& options) {
  return run_python_module("fit", fit_arguments(options));
}

}  // namespace kelvora::cli
