/*
 * Runs a program through the shell in a folder of its own and gathers what it leaves behind. Both
 * run_program overloads end in run_in_fresh_folder, which writes the input files, builds one
 * command line, waits for it and reads the captured streams back. Other files are read from the
 * folder on demand, so they last only as long as a copy of the result.
 */
#include "tests/program_run.h"

#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kelvora::testing {
namespace {

std::filesystem::path bin_folder() {
  const char* bin = std::getenv("KELVORA_BIN");
  if (bin == nullptr) throw std::runtime_error("KELVORA_BIN is not set");
  return bin;
}

// A missing file reads as an empty string, just like an empty one; has_file tells them apart.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Closes the quotes around each inner one: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

ProgramRun run_in_fresh_folder(const std::string& program, const std::vector<std::string>& answers,
                               const std::vector<std::string>& arguments, const RunSetup& setup) {
  static int counter = 0;
  ProgramRun run;
  run.folder = std::filesystem::temp_directory_path() /
               ("kelvora-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
  std::filesystem::create_directories(run.folder);
  // The pointer is null, yet its deleter still runs with the last copy; the error code keeps
  // removal from throwing.
  run.cleanup = std::shared_ptr<const void>(nullptr, [folder = run.folder](const void*) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
  {
    // The block closes the stream, so the answers are on disk before the program starts.
    std::ofstream in(run.folder / "answers.in", std::ios::binary);
    for (const std::string& line : answers) in << line << '\n';
  }
  for (const auto& [name, content] : setup.files) {
    std::ofstream(run.folder / name, std::ios::binary) << content;
  }
  std::string command = "cd " + quoted(run.folder.string()) + " && ";
  if (setup.file_size_blocks > 0) {
    // An ignored signal stays ignored in the program the shell starts; the limit also covers
    // stdout.txt and stderr.txt.
    command += "trap '' XFSZ && ulimit -f " + std::to_string(setup.file_size_blocks) + " && ";
  }
  // An absolute program path replaces the bin folder here.
  command += quoted((bin_folder() / program).string());
  for (const std::string& a : arguments) command += " " + quoted(a);
  command += " < answers.in > stdout.txt 2> stderr.txt";
  const int status = std::system(command.c_str());
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = run.file("stdout.txt");
  run.err = run.file("stderr.txt");
  return run;
}

}  // namespace

std::string ProgramRun::file(const std::string& name) const {
  return read_all(folder / name);
}

bool ProgramRun::has_file(const std::string& name) const {
  return std::filesystem::exists(folder / name);
}

ProgramRun run_program(const std::string& program, const std::vector<std::string>& answers,
                       const std::vector<std::string>& arguments) {
  return run_in_fresh_folder(program, answers, arguments, RunSetup{});
}

ProgramRun run_program(const std::string& program, const std::vector<std::string>& answers,
                       const RunSetup& setup) {
  return run_in_fresh_folder(program, answers, {}, setup);
}

}  // namespace kelvora::testing
