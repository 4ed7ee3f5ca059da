/*
 * Declares the options of `kelvora fit` and hands them to the Python module kelvora.fit, which
 * does the fitting. Values are kept as the text the user typed and forwarded as separate
 * arguments, so their meaning is left to the module. declare_fit binds the options and returns the
 * action; after parsing, the action has fit_arguments rebuild an argument list and passes it to
 * the interpreter. A new option therefore has to be added both where options are declared and
 * where the list is built.
 */
#include "cli/fit_command.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>

#include "cli/python_interpreter.h"

namespace kelvora::cli {
// Binds each option to a field of `options`, which must outlive the parse. Only the presence of
// DATA and the value of --ci are checked here. Comma-separated lists such as P1,P2 stay one string
// and are not split. option_text replaces the type name CLI11 would otherwise show in the help.
void declare_fit_options(CLI::App& command, FitOptions& options) {
  command.footer(
      "Each batch is replayed open loop from its recorded inputs and flows with exact "
      "sensitivities from the core; the weighted least-squares estimates, their standard "
      "errors and 95 % intervals are printed with what the data cannot separate, and warnings "
      "on standard error (not converged, estimates on a bound, lack of fit). Writes the "
      "result as JSON (-o, default fit.json) and the estimates as a [kinetics] table beside it "
      "(the same name ending .toml), ready for --config files. Outputs appear whole; an existing "
      "file is replaced only with --overwrite; a device or FIFO is written in place.");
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
  command.add_option("--measurements", options.measurements,
                     "a plant's measurements at their own times: a CSV table of time, column, "
                     "value (and batch, for several batches); DATA then give the inputs as they "
                     "were applied, at any increasing times")
      ->option_text("CSV");
  command.add_option("--start", options.start,
                     "starting values, NAME=VALUE,... (repeatable); the others start from the "
                     "configuration's [kinetics] and [initial]: the campaign's own (which may "
                     "hold the very values being estimated), --config's, else the model's "
                     "defaults; the start values are printed before the fit")
      ->option_text("NAME=VALUE,...");
  command.add_option("--bounds", options.bounds,
                     "bounds of fitted unknowns, NAME=LOW:HIGH,... (repeatable; an empty side "
                     "is unbounded; default: the parameter's domain)")
      ->option_text("NAME=LOW:HIGH,...");
  command.add_option("--max-evaluations", options.max_evaluations,
                     "the most replays the optimiser may ask for; a fit stopped there says it "
                     "has not converged")
      ->option_text("N");
  command.add_option("--jobs", options.jobs,
                     "threads replaying the batches (default: one per core)")
      ->option_text("N");
  // The check turns any other word into a parse error, so it is refused before an interpreter is
  // started.
  command.add_option("--ci", options.ci,
                     "kind of 95 % interval: linear (from the sensitivities at the estimate, the "
                     "default) or profile (profile likelihood, one restricted fit after another; "
                     "slower)")
      ->check(CLI::IsMember({"linear", "profile"}))
      ->option_text("KIND");
  command.add_option("-o,--output", options.output, "JSON result to write (default fit.json)")
      ->option_text("FILE");
  command.add_option("--kinetics", options.kinetics,
                     "where the [kinetics] table goes (default: the output's name ending "
                     ".toml; none beside a device or FIFO)")
      ->option_text("FILE");
  command.add_flag("--overwrite", options.overwrite, "replace existing output files");
}

// The action holds a shared_ptr to the options, since they are filled in only when the command
// line is parsed, after this function has returned.
Action declare_fit(CLI::App& command) {
  auto options = std::make_shared<FitOptions>();
  declare_fit_options(command, *options);
  return [options] { return run_fit(*options); };
}

// Puts the module first, then the data, then the options. Data a.tsv with columns "x,y", two --sd
// values x=1 and y=2, and --overwrite gives: -m kelvora.fit a.tsv --columns x,y --sd x=1 --sd y=2
// --overwrite. Each value is an element of its own, so spaces in a path need no quoting.
std::vector<std::string> fit_arguments(const FitOptions& options) {
  std::vector<std::string> arguments = {"-m", "kelvora.fit"};
  arguments.insert(arguments.end(), options.data.begin(), options.data.end());
  auto add = [&](const char* flag, const std::string& value) {
    // An empty string stands for an option not given. Its flag is left out as well, so the module
    // applies its own default instead of receiving an empty value.
    if (!value.empty()) arguments.insert(arguments.end(), {flag, value});
  };
  add("--parameters", options.parameters);
  add("--initial", options.initial);
  add("--config", options.config);
  add("--columns", options.columns);
  // A repeatable option is sent as one flag per value, in the order given, which keeps each value
  // apart from the next.
  for (const std::string& sd : options.sd) add("--sd", sd);
  add("--measurements", options.measurements);
  for (const std::string& start : options.start) add("--start", start);
  for (const std::string& bounds : options.bounds) add("--bounds", bounds);
  add("--max-evaluations", options.max_evaluations);
  add("--jobs", options.jobs);
  add("--ci", options.ci);
  add("--output", options.output);
  add("--kinetics", options.kinetics);
  // This flag carries no value, so it cannot go through `add`, which appends a flag and a value
  // together.
  if (options.overwrite) arguments.emplace_back("--overwrite");
  return arguments;
}

// The status returned here becomes the program's exit status, since kelvora_main returns what the
// action gives it.
int run_fit(const FitOptions& options) {
  return run_python_module("fit", fit_arguments(options));
}

}  // namespace kelvora::cli
