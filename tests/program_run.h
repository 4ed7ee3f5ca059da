#pragma once
// Runs a built program of this project the way a script would: answers piped on standard
// input, in a fresh temporary working directory, with standard output and error captured.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kelvora::testing {

struct ProgramRun {
  int exit_code = -1;
  std::string out;
  std::string err;
  std::filesystem::path folder;  // the working directory the program ran in

  std::string file(const std::string& name) const;
  bool has_file(const std::string& name) const;

  std::shared_ptr<const void> cleanup;  // removes the folder with the last copy
};

// Runs build/bin/<program> with `arguments`, feeding each answer as one line on standard
// input (then end of input). The folder is removed with the last copy of the result.
ProgramRun run_program(const std::string& program, const std::vector<std::string>& answers,
                       const std::vector<std::string>& arguments = {});

// What the working directory holds before the run, and what the process may do.
struct RunSetup {
  std::vector<std::pair<std::string, std::string>> files;  // name and content
  // When not 0: no file the program writes may grow beyond this many 512-byte blocks, and a
  // write past it fails with "File too large" (the limit's signal is ignored), as on a
  // full disk.
  int file_size_blocks = 0;
};

ProgramRun run_program(const std::string& program, const std::vector<std::string>& answers,
                       const RunSetup& setup);

}  // namespace kelvora::testing
