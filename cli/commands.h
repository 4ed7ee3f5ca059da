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

// The whole program: parses the command line, runs the chosen subcommand, maps errors to
// exit statuses and messages on standard error. Never reads standard input.
int kelvora_main(int argc, const char* const* argv);

}  // namespace kelvora::cli
