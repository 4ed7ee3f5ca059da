#pragma once
// The subcommands of the kelvora program, as one table.
//
// Each entry names a subcommand, says in one line what it does, and declares its options on
// the CLI11 subcommand it is given; what it returns runs the command once the command line
// is parsed and gives the exit status. Adding a subcommand is adding an entry.

#include <functional>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace kelvora::cli {

// Exit statuses of the program.
enum ExitStatus : int {
  kSuccess = 0,
  kBatchFailed = 1,  // a batch failed, or a file could not be written
  kUsageError = 2,   // a usage or configuration error: nothing was written
};

using Action = std::function<int()>;

struct Subcommand {
  std::string_view name;
  std::string_view summary;
  Action (*declare)(CLI::App& command);
};

const std::vector<Subcommand>& subcommands();

class StopSignals;

// The exit status after SIGINT or SIGTERM (128 + the signal's number, as a shell reports a
// process the signal ended), saying on standard error that nothing partial was left.
int stopped(const StopSignals& signals);

// Writes a listing to standard output, checking every write: a full disk or a closed pipe
// is an error (FileError), not a listing lost in silence.
int print_listing(std::string_view text);

// The whole program: parses the command line, runs the chosen subcommand, maps errors to
// exit statuses and messages on standard error. Never reads standard input.
int kelvora_main(int argc, const char* const* argv);

}  // namespace kelvora::cli
