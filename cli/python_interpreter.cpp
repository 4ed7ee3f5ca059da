#include "cli/python_interpreter.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <system_error>

namespace kelvora::cli {
namespace {

// PYTHONPATH with `folder` first and whatever the user had after it.
std::string python_path_with(const std::filesystem::path& folder) {
  std::string path = folder.string();
  if (const char* before = std::getenv("PYTHONPATH"); before != nullptr && *before != '\0') {
    path += ':';
    path += before;
  }
  return path;
}

}  // namespace

std::string python_interpreter() {
  const char* named = std::getenv(kInterpreterVariable);
  return named != nullptr && *named != '\0' ? named : kDefaultInterpreter;
}

std::optional<std::filesystem::path> package_folder(const std::filesystem::path& executable) {
  const std::filesystem::path folder = executable.parent_path().parent_path() / "python";
  std::error_code error;
  if (std::filesystem::is_regular_file(folder / "kelvora" / "benchmark.py", error)) {
    return folder;
  }
  return std::nullopt;
}

int run_python_module(std::string_view command, std::vector<std::string> arguments) {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    if (auto folder = package_folder(executable)) {
      ::setenv("PYTHONPATH", python_path_with(*folder).c_str(), 1);
    }
  }
  std::string interpreter = python_interpreter();
  std::vector<char*> argv = {interpreter.data()};
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::cout.flush();
  std::cerr.flush();
  ::execv(interpreter.c_str(), argv.data());
  const int reason = errno;
  std::cerr << "kelvora " << command << ": cannot start " << interpreter;
  if (interpreter != kDefaultInterpreter) std::cerr << " (named by " << kInterpreterVariable << ")";
  std::cerr << ": " << std::strerror(reason) << "\n";
  return 1;
}

}  // namespace kelvora::cli
