/*
 * Checks how the Python interpreter and the package folder are chosen, and how the program behaves
 * when it hands work to that interpreter. The first two tests call python_interpreter() and
 * package_folder() directly. The last two run the built program, which sees KELVORA_PYTHON only
 * through the inherited environment, so the InterpreterVariable has to exist before run_program is
 * called and outlive it.
 */
#include "cli/python_interpreter.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>

#include "present/testing_temp_folder.h"
#include "tests/program_run.h"

namespace kelvora::cli {
namespace {

using kelvora::testing::ProgramRun;
using kelvora::testing::run_program;
using test_support::TempFolder;

// Sets KELVORA_PYTHON (or unsets it, for nothing) for the life of the object; the programs
// this test runs inherit it.
class InterpreterVariable {
 public:
  explicit InterpreterVariable(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(kInterpreterVariable, value->c_str(), 1);
    } else {
      ::unsetenv(kInterpreterVariable);
    }
  }
  // The variable is removed, not put back to an earlier value, so two of these objects must not
  // overlap.
  ~InterpreterVariable() { ::unsetenv(kInterpreterVariable); }
  InterpreterVariable(const InterpreterVariable&) = delete;
  InterpreterVariable& operator=(const InterpreterVariable&) = delete;
};

TEST(PythonInterpreter, TheVariableNamesItElseDebiansInterpreter) {
  const struct {
    std::optional<std::string> variable;
    std::string interpreter;
  } cases[] = {
      {std::nullopt, "/usr/bin/python3"},
      {"", "/usr/bin/python3"},
      {"/opt/env/bin/python3", "/opt/env/bin/python3"},
  };
  // A variable that is set but empty counts as unset: the second case expects the default path,
  // not an empty one.
  for (const auto& c : cases) {
    InterpreterVariable variable(c.variable);
    EXPECT_EQ(python_interpreter(), c.interpreter) << c.variable.value_or("(unset)");
  }
}

TEST(PythonInterpreter, PackageFolderBesideTheExecutable) {
  TempFolder root;
  std::filesystem::create_directories(root / "bin");
  EXPECT_EQ(package_folder(root / "bin" / "kelvora"), std::nullopt);
  std::filesystem::create_directories(root / "python" / "kelvora");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // next lookup.
  std::ofstream(root / "python" / "kelvora" / "benchmark.py") << "\n";
  EXPECT_EQ(package_folder(root / "bin" / "kelvora"), root.path() / "python");
}

// `kelvora fit` and `kelvora benchmark` hand their arguments to the interpreter that
// KELVORA_PYTHON names, and its exit status becomes theirs. The stand-in interpreter prints
// its arguments and exits 7.
TEST(PythonInterpreter, CommandsRunTheNamedInterpreter) {
  TempFolder folder;
  const std::filesystem::path interpreter = folder / "python3";
  // The stream must be closed before the script runs, because Linux refuses to execute a file that
  // is open for writing.
  std::ofstream(interpreter) << "#!/bin/sh\necho \"$@\"\nexit 7\n";
  ::chmod(interpreter.c_str(), 0755);
  InterpreterVariable variable(interpreter.string());

  const ProgramRun fit =
      run_program("kelvora", {}, {"fit", "runs", "--parameters", "mux", "-o", "fit.json"});
  EXPECT_EQ(fit.exit_code, 7) << fit.err;
  // rfind with position 0 can match only at the start, so this is a prefix test; the arguments
  // after the run folder are left unchecked.
  EXPECT_EQ(fit.out.rfind("-m kelvora.fit runs", 0), 0u) << fit.out;

  const ProgramRun score = run_program("kelvora", {}, {"benchmark", "score", "bench", "s.csv"});
  EXPECT_EQ(score.exit_code, 7) << score.err;
  // Unlike fit, benchmark passes its arguments on as one text that opens with a brace.
  EXPECT_EQ(score.out.rfind("-m kelvora.benchmark {", 0), 0u) << score.out;
}

TEST(PythonInterpreter, AMissingInterpreterIsNamed) {
  TempFolder folder;
  const std::string missing = (folder / "no-python3").string();
  InterpreterVariable variable(missing);
  const ProgramRun fit = run_program("kelvora", {}, {"fit", "runs", "--parameters", "mux"});
  EXPECT_EQ(fit.exit_code, 1);
  EXPECT_EQ(fit.err, "kelvora fit: cannot start " + missing +
                         " (named by KELVORA_PYTHON): No such file or directory\n");
}

}  // namespace
}  // namespace kelvora::cli
