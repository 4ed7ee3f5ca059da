// mexcall [-n NLHS] PLUGIN ARG...
//
// Loads a plug-in, calls it once with the arguments as input arrays and NLHS requested
// outputs (default 1), and prints each output on standard output as tab-delimited rows, a
// blank line between outputs. Warnings appear on standard error as they happen. An error of
// the call prints its message on standard error and exits 1; a bad command line exits 2.
// PLUGIN is a path, or a bare name looked up as NAME.mex beside this program.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "plugins/mex/mex_host.h"
#include "plugins/mex/mexcall_args.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvora::mex;

constexpr int kCallFailed = 1;
constexpr int kBadUsage = 2;
constexpr const char* kUsage = "usage: mexcall [-n NLHS] PLUGIN ARG...";

struct CommandLine {
  int nlhs = 1;
  std::string plugin;
  std::vector<std::string> arguments;
};

int parse_output_count(const std::string& text) {
  std::size_t used = 0;
  int n = -1;
  try {
    n = std::stoi(text, &used);
  } catch (const std::exception&) {
  }
  if (used != text.size() || n < 0) throw UsageError("-n needs a count of outputs, 0 or more");
  return n;
}

CommandLine parse_command_line(int argc, char** argv) {
  CommandLine line;
  int i = 1;
  if (i < argc && std::string(argv[i]) == "-n") {
    if (i + 1 >= argc) throw UsageError(kUsage);
    line.nlhs = parse_output_count(argv[i + 1]);
    i += 2;
  }
  if (i >= argc) throw UsageError(kUsage);
  line.plugin = argv[i++];
  line.arguments.assign(argv + i, argv + argc);
  return line;
}

// A bare name is a plug-in installed beside mexcall.
std::string plugin_path(const std::string& plugin) {
  if (plugin.find('/') != std::string::npos) return plugin;
  return (fs::read_symlink("/proc/self/exe").parent_path() / (plugin + ".mex")).string();
}

// Prints the outputs; throws when standard output cannot take them (a full disk, a closed
// stream), so that a lost answer is never a success. A broken pipe ends the process through
// SIGPIPE before that.
void print_outputs(const std::vector<ArrayPtr>& outputs) {
  std::string text;
  bool first = true;
  for (const ArrayPtr& output : outputs) {
    if (output == nullptr) continue;
    if (!first) text += '\n';
    text += format_array(*output);
    first = false;
  }
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (std::fflush(stdout) != 0 || !written) {
    throw std::runtime_error(std::string("could not write standard output: ") +
                             std::strerror(errno != 0 ? errno : EIO));
  }
}

int run(int argc, char** argv) {
  const CommandLine line = parse_command_line(argc, argv);
  std::vector<ArrayPtr> inputs;
  for (const std::string& text : line.arguments) inputs.push_back(parse_argument(text));
  std::vector<const mxArray*> input_pointers;
  for (const ArrayPtr& input : inputs) input_pointers.push_back(input.get());

  const Plugin plugin = Plugin::load(plugin_path(line.plugin));
  print_outputs(plugin.call(line.nlhs, input_pointers));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << e.what() << '\n';
    if (e.what() != std::string(kUsage)) std::cerr << kUsage << '\n';
    return kBadUsage;
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return kCallFailed;
  }
}
