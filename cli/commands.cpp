/*
 * Parses the program's command line, runs the one subcommand chosen and turns its outcome into an
 * exit status. Every entry of the subcommand table has a declare function that binds options to
 * storage and returns an action; kelvora_main declares all of them, parses once, then calls the
 * action of the parsed subcommand. Those defined here that take options keep them in a shared_ptr
 * captured by the action, so the storage outlives the declaring call. Results go to standard
 * output or files and messages to standard error. Long-running actions consult StopSignals, and
 * errors travel as exceptions up to kelvora_main.
 */
#include "cli/commands.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "campaign/atomic_file.h"
#include "campaign/batch.h"
#include "campaign/batch_file.h"
#include "campaign/config.h"
#include "campaign/faults.h"
#include "campaign/pack.h"
#include "campaign/runner.h"
#include "campaign/version.h"
#include "cli/benchmark_command.h"
#include "cli/fit_command.h"
#include "cli/folder_commands.h"
#include "cli/number_options.h"
#include "cli/pack_module.h"
#include "cli/plot_command.h"
#include "cli/progress_line.h"
#include "cli/stop_signals.h"
#include "serve/dashboard.h"

namespace kelvora::cli {

// Call it only once a signal has arrived, since the number goes into both the message and the
// status: SIGINT (2) gives 130, SIGTERM (15) gives 143.
int stopped(const StopSignals& signals) {
  std::cerr << "kelvora: stopped by signal " << signals.signal() << "; nothing partial was left.\n";
  return 128 + signals.signal();
}

// The system error is rethrown as a FileError that says which output failed and keeps only the
// system's own text for the cause.
int print_listing(std::string_view text) {
  try {
    write_all(STDOUT_FILENO, text);
  } catch (const std::system_error& e) {
    throw campaign::FileError(std::string("Could not write the standard output: ") +
                              e.code().message());
  }
  return kSuccess;
}

namespace {

using campaign::CampaignConfig;

// A configuration file (none: the defaults) and the --set assignments laid over it.
struct ConfigChoice {
  std::string path;
  std::vector<std::string> assignments;

  // An empty path starts from an empty table. The assignments go in before make_config runs, in
  // the order they were kept, so it sees the merged values and not the file alone.
  CampaignConfig load() const {
    toml::table table = path.empty() ? toml::table{} : campaign::read_toml(path);
    for (const std::string& assignment : assignments) campaign::apply_set(table, assignment);
    return campaign::make_config(table);
  }
};

// Binds the options to `choice` by reference, so `choice` must stay alive and in place until the
// command line is parsed and the action has run.
void declare_config(CLI::App& command, ConfigChoice& choice, bool required) {
  auto* file = command.add_option(
      "config", choice.path,
      required ? "configuration file (TOML)" : "configuration file (TOML); omitted: the defaults");
  if (required) file->required();
  // One value per --set, so a configuration file after it stays the positional argument.
  command
      .add_option("--set", choice.assignments,
                  "override one value, KEY=VALUE with a dotted key (batch.time=60); "
                  "may be repeated")
      ->allow_extra_args(false);
}

campaign::Replace replace_if(bool allowed) {
  return allowed ? campaign::Replace::kAllowed : campaign::Replace::kNever;
}

Action declare_defaults(CLI::App&) {
  return [] { return print_listing(campaign::defaults_toml()); };
}

Action declare_faults(CLI::App&) {
  return [] { return print_listing(campaign::catalogue_text()); };
}

// Loading comes first, so a configuration that load() refuses by throwing prints nothing on
// standard output.
Action declare_check(CLI::App& command) {
  auto choice = std::make_shared<ConfigChoice>();
  declare_config(command, *choice, true);
  return [choice] {
    return print_listing(campaign::effective_toml(choice->load()));
  };
}

struct RunOptions {
  ConfigChoice config;
  // Unset is different from 0: without a value the batch runs from the console program's generator
  // state, not from campaign seed 0.
  std::optional<std::uint64_t> seed;
  std::uint64_t batch = 0;
  std::string output;
  bool overwrite = false;
};

Action declare_run(CLI::App& command) {
  auto o = std::make_shared<RunOptions>();
  declare_config(command, o->config, false);
  command
      .add_option("--seed", o->seed,
                  "campaign seed S; omitted: the console program's generator state")
      ->check(kWholeNumberText);
  auto* batch =
      command.add_option("--batch", o->batch, "batch index K of the campaign (default 0)")
          ->check(kWholeNumberText);
  // A batch index means something only within a campaign seed, so --batch without --seed is a
  // parse error. get_option finds options already declared, so --seed has to be declared above.
  batch->needs(command.get_option("--seed"));
  command.add_option("-o,--output", o->output, "batch file to write (tab-separated)")->required();
  command.add_flag("--overwrite", o->overwrite, "replace the output file if it exists");
  return [o] {
    const CampaignConfig config = o->config.load();
    // Refuses early, before time is spent on the simulation. The same permission is passed to
    // write_batch_file below, because a file may have appeared at that path in the meantime.
    if (!o->overwrite && std::filesystem::exists(o->output)) {
      throw campaign::FileExists(o->output + " already exists; add --overwrite to replace it.");
    }
    StopSignals signals;
    const campaign::BatchRun run = campaign::simulate_batch(config, o->seed, o->batch);
    // The simulation is not given the stop flag, so a signal takes effect here, after it returns
    // and before the file is written. That order keeps the message of stopped() true.
    if (signals.stop()) return stopped(signals);
    if (!run.ok) {
      std::cerr << "kelvora: the batch failed: " << run.reason << "\n";
      // The enumerator is converted to int because every return of a lambda without a declared
      // return type must have the same type, and stopped() returns int.
      return int{kBatchFailed};
    }
    campaign::write_batch_file(o->output, run.table, replace_if(o->overwrite));
    // An interlock shutdown is a result, not a failure: the table has been written, the message is
    // only a notice and the status stays 0.
    if (run.shutdown) {
      std::cerr << "kelvora: the batch was shut down by an interlock: " << run.shutdown->message()
                << "\n";
    }
    return int{kSuccess};
  };
}

struct CampaignChoice {
  ConfigChoice config;
  std::string folder;
  std::uint64_t batches = 0;
  std::uint64_t seed = 0;
  // hardware_concurrency may return 0 when the number of cores is unknown; the maximum keeps at
  // least one job.
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  std::string shard = "1/1";
  bool resume = false;
};

// With 8 written, 2 skipped, none damaged, no shutdown, 1 failed and 12.34 seconds, the first line
// reads "8 batches run, 2 already there, 0 shut down by an interlock, 1 failed, in 12.3 s".
// Damaged and failed batches then get a line each with the reason.
void report(const campaign::CampaignSummary& summary, double seconds) {
  std::cerr << "kelvora: " << summary.written << " batches run";
  if (summary.skipped > 0) std::cerr << ", " << summary.skipped << " already there";
  if (!summary.damaged.empty()) std::cerr << " (" << summary.damaged.size() << " damaged, run again)";
  char elapsed[32];
  // Formatting into a buffer leaves the precision settings of std::cerr unchanged, and snprintf
  // cuts the text rather than write past the end.
  std::snprintf(elapsed, sizeof elapsed, "%.1f", seconds);
  std::cerr << ", " << summary.shutdown << " shut down by an interlock, " << summary.failed.size()
            << " failed, in " << elapsed << " s\n";
  for (const campaign::DamagedBatch& damaged : summary.damaged) {
    std::cerr << "kelvora: batch " << damaged.index << " run again: " << damaged.reason << "\n";
  }
  for (const campaign::FailedBatch& failed : summary.failed) {
    std::cerr << "kelvora: batch " << failed.index << " failed: " << failed.reason << "\n";
  }
}

Action declare_campaign(CLI::App& command) {
  auto o = std::make_shared<CampaignChoice>();
  declare_config(command, o->config, false);
  command.add_option("-o,--output", o->folder, "campaign folder")->required();
  command.add_option("--batches", o->batches, "number of batches N (indices 0 to N-1)")
      ->required()
      ->check(kCountText);
  command.add_option("--seed", o->seed, "campaign seed S (default 0)")->check(kWholeNumberText);
  command.add_option("--jobs", o->jobs, "batches run at once (default: all cores)")
      ->check(kJobsText);
  command.add_option("--shard", o->shard,
                     "run only the I-th of N disjoint sets of batches, I/N (default 1/1)");
  command.add_flag("--resume", o->resume, "skip the batches already whole in the folder");
  return [o] {
    const CampaignConfig config = o->config.load();
    // The shard text is parsed here and not by the option parser, so a bad value surfaces as an
    // exception from the action, before any batch is run.
    campaign::CampaignOptions options{
        o->folder, o->batches, o->seed, o->jobs, campaign::parse_shard(o->shard), o->resume};
    StopSignals signals;
    ProgressLine line(std::cerr, isatty(STDERR_FILENO) == 1);
    const auto start = std::chrono::steady_clock::now();
    const campaign::CampaignSummary summary =
        campaign::run_campaign(config, options, signals.stop(),
                               [&line](const campaign::CampaignProgress& p) { line.update(p); });
    // The progress line shares standard error with the report, so it is erased before the report
    // is printed.
    line.erase();
    report(summary,
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // A signal takes precedence over failed batches: the status is then 128 plus its number even
    // if some failed. stopped() is called before the hint is printed so that its message comes
    // first.
    if (signals.stop()) {
      const int status = stopped(signals);
      std::cerr << "kelvora: run the same command with --resume to finish.\n";
      return status;
    }
    return summary.failed.empty() ? int{kSuccess} : int{kBatchFailed};
  };
}

struct PackChoice {
  std::string folder;
  std::string output;
  bool overwrite = false;
  bool allow_missing = false;
};

Action declare_pack(CLI::App& command) {
  auto o = std::make_shared<PackChoice>();
  command.add_option("folder", o->folder, "campaign folder")->required();
  command.add_option("-o,--output", o->output, "HDF5 file to write")->required();
  command.add_flag("--overwrite", o->overwrite, "replace the output file if it exists");
  command.add_flag("--allow-missing", o->allow_missing,
                   "pack even when some batches have not run (a shard's folder); without it a "
                   "folder with batches missing is refused, so a pack job checks completeness");
  return [o] {
    // Completeness is checked before packing starts, so an incomplete folder is refused before the
    // output is touched.
    if (!o->allow_missing) require_every_batch(o->folder);
    StopSignals signals;
    campaign::PackSummary s;
    try {
      s = pack_module().pack(o->folder, o->output, replace_if(o->overwrite), &signals.stop());
    } catch (const campaign::PackStopped&) {
      return stopped(signals);
    }
    report_pack(s, "packed");
    if (s.outside > 0) {
      std::cerr << "kelvora: " << s.outside
                << " batch files of indices beyond the campaign's count were left out\n";
    }
    return int{kSuccess};
  };
}

struct ServeChoice {
  std::string folder;
  std::string pack;
  std::string host = "127.0.0.1";
  int port = 0;
  std::uint64_t memory_budget = 0;  // bytes; 0: the dashboard's default
  double abandon_after = 120;       // seconds
};

// How often the server looks for a stop signal: short enough to feel immediate.
constexpr std::chrono::milliseconds kSignalPoll{100};

Action declare_serve(CLI::App& command) {
  auto o = std::make_shared<ServeChoice>();
  CLI::Option* folder =
      command.add_option("--folder", o->folder, "campaign folder to browse (its batches and twins)")
          ->check(CLI::ExistingDirectory);
  // A folder and a pack exclude each other, but neither is required; with both absent the two
  // fields of ServeOptions are left as they were constructed.
  command
      .add_option("--pack", o->pack,
                  "or the pack of a campaign to browse (the HDF5 file kelvora pack writes)")
      ->check(CLI::ExistingFile)
      ->excludes(folder);
  command.add_option("--port", o->port, "port to listen on (default: any free port)")
      ->check(CLI::Range(0, 65535));
  command.add_option("--host", o->host,
                     "address to listen on (default 127.0.0.1, this machine only; another "
                     "address serves the page to other machines over plain HTTP)");
  command
      .add_option("--memory-budget", o->memory_budget,
                  "memory that live and kept runs may hold together, in bytes or with a unit "
                  "(512MB, 2GiB); a run that would exceed it is refused (default: a quarter "
                  "of this machine's memory)")
      ->transform(CLI::AsSizeValue(true));
  // With `true`, CLI11 reads KB, MB and GB as powers of 1000 and KiB, MiB and GiB as powers of
  // 1024: 512MB is 512000000 bytes and 2GiB is 2147483648.
  command
      .add_option("--abandon-after", o->abandon_after,
                  "seconds after which a run that nobody watches or steers ends as abandoned "
                  "(default 120)")
      ->check(CLI::Range(serve::kShortestAbandonSeconds, serve::kLongestAbandonSeconds));
  return [o] {
    serve::ServeOptions options;
    if (!o->folder.empty()) options.folder = o->folder;
    if (!o->pack.empty()) options.pack = o->pack;
    options.host = o->host;
    options.port = o->port;
    options.memory_budget = o->memory_budget;
    // Fractions of a second are kept down to the millisecond and the rest is cut off; the default
    // 120 becomes 120000.
    options.abandon_after =
        std::chrono::milliseconds(static_cast<std::int64_t>(o->abandon_after * 1000));
    StopSignals signals;
    serve::Dashboard dashboard(options);
    // Binding comes before the address is printed, because with port 0 the actual port is known
    // only once the socket is bound. std::endl flushes, so a program reading through a pipe gets
    // the address before run() blocks.
    dashboard.bind();
    std::cout << dashboard.url() << std::endl;
    if (!serve::is_loopback(o->host)) {
      std::cerr << "kelvora: warning: listening on " << o->host
                << ", which other machines can reach: the page is plain HTTP and its address "
                   "carries the token, so anyone who can see the traffic can use the dashboard\n";
    }
    std::cerr << "kelvora: serving the dashboard; open the address above. Ctrl-C stops.\n";
    // run() occupies this thread, so a second one polls for the signal and calls stop(). It also
    // calls stop() when run() has ended by itself. Being declared after `signals` and `dashboard`,
    // the thread is joined before they are destroyed, even if run() throws.
    std::jthread watcher([&](std::stop_token done) {
      while (!done.stop_requested() && !signals.stop()) std::this_thread::sleep_for(kSignalPoll);
      dashboard.stop();
    });
    dashboard.run();
    watcher.request_stop();
    watcher.join();
    return signals.stop() ? 128 + signals.signal() : int{kSuccess};
  };
}

}  // namespace

// The table is built on the first call and lives until the program ends, so references to it stay
// valid. Its order is the order in which kelvora_main adds the subcommands.
const std::vector<Subcommand>& subcommands() {
  static const std::vector<Subcommand> table = {
      {"defaults", "Print the complete default configuration as commented TOML.", declare_defaults},
      {"faults",
       "List the fault catalogue: id (the label value), kind, where it acts, magnitude unit.",
       declare_faults},
      {"check", "Validate a configuration and print the effective configuration.", declare_check},
      {"run", "Run one batch and write its batch file.", declare_run},
      {"campaign", "Run many batches into a folder, on all cores, resumable.", declare_campaign},
      {"pack", "Pack a campaign folder into one HDF5 file.", declare_pack},
      {"status", kStatusSummary, declare_status},
      {"merge", kMergeSummary, declare_merge},
      {"benchmark", kBenchmarkSummary, declare_benchmark},
      {"fit", kFitSummary, declare_fit},
      {"plot", kPlotSummary, declare_plot},
      {"serve", "Serve the dashboard: run and steer batches live, browse a campaign folder or pack.",
       declare_serve},
  };
  return table;
}

int kelvora_main(int argc, const char* const* argv) {
  CLI::App app("kelvora: scripted fed-batch penicillin fermentation batches and campaigns.",
               "kelvora");
  app.set_version_flag("--version", std::string(campaign::kVersion));
  app.require_subcommand(1);
  std::vector<std::pair<CLI::App*, Action>> actions;
  for (const Subcommand& entry : subcommands()) {
    CLI::App* command = app.add_subcommand(std::string(entry.name), std::string(entry.summary));
    actions.emplace_back(command, entry.declare(*command));
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // exit() prints the help, the version or the error. It returns 0 for --help and --version;
    // CLI11's other codes are all reduced to 2.
    return app.exit(e) == 0 ? kSuccess : kUsageError;
  }
  try {
    for (auto& [command, action] : actions) {
      if (command->parsed()) return action();
    }
    // require_subcommand(1) already makes a command line without a subcommand a parse error, so
    // this return only completes the function.
    return kUsageError;
  } catch (const campaign::ConfigError& e) {
    std::cerr << "kelvora: " << e.what() << "\n";
  } catch (const campaign::CampaignRefused& e) {
    std::cerr << "kelvora: " << e.what() << "\n";
  } catch (const campaign::FileExists& e) {
    std::cerr << "kelvora: " << e.what() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "kelvora: " << e.what() << "\n";
    return kBatchFailed;
  }
  return kUsageError;
}

}  // namespace kelvora::cli
