// Standard output that cannot be written: a full device and a closed stream end the run with
// the reason and status 1 (the batch and its results file still complete); a pipe whose reader
// has gone ends the process through SIGPIPE, as for any console tool.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kelvora::testing {
namespace {

namespace fs = std::filesystem;

// Where the program's standard output goes.
enum class Output { kFile, kFullDevice, kClosed, kPipeWithoutReader };

struct Ending {
  bool exited = false;
  int status = -1;  // the exit status, or the signal that ended the process
  std::string err;
  bool results_file = false;
  std::string results;
};

// A batch of 60 h at 0.5 h on the defaults, no plots, results in output.txt.
const char* const kAnswers = "60\n0.5\n\n\n\n1\n\n\n\n0\n12\n\n";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_with_output(const char* program, const char* folder, Output output,
                                   int pipe_writer) {
  if (::chdir(folder) != 0) ::_exit(126);
  const int in = ::open("answers.in", O_RDONLY);
  const int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || err < 0) ::_exit(126);
  ::dup2(in, STDIN_FILENO);
  ::dup2(err, STDERR_FILENO);
  switch (output) {
    case Output::kFile:
      ::dup2(::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644), STDOUT_FILENO);
      break;
    case Output::kFullDevice:
      ::dup2(::open("/dev/full", O_WRONLY), STDOUT_FILENO);
      break;
    case Output::kClosed:
      ::close(STDOUT_FILENO);
      break;
    case Output::kPipeWithoutReader:
      ::dup2(pipe_writer, STDOUT_FILENO);
      break;
  }
  ::signal(SIGPIPE, SIG_DFL);  // as a shell starts a command, whatever the test runner does
  ::execl(program, program, static_cast<char*>(nullptr));
  ::_exit(127);
}

Ending run_with_output(Output output) {
  const fs::path folder =
      fs::temp_directory_path() / ("kelvora-stdout-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(static_cast<int>(output)));
  fs::create_directories(folder);
  std::ofstream(folder / "answers.in") << kAnswers;
  const std::string program = std::string(std::getenv("KELVORA_BIN")) + "/kelvorav20";

  int pipe_ends[2] = {-1, -1};
  if (output == Output::kPipeWithoutReader) {
    EXPECT_EQ(::pipe(pipe_ends), 0);
    ::close(pipe_ends[0]);  // nobody will ever read
  }
  const pid_t child = ::fork();
  if (child == 0) exec_with_output(program.c_str(), folder.c_str(), output, pipe_ends[1]);
  if (pipe_ends[1] >= 0) ::close(pipe_ends[1]);
  int wait_status = 0;
  ::waitpid(child, &wait_status, 0);

  Ending ending;
  ending.exited = WIFEXITED(wait_status);
  ending.status = ending.exited ? WEXITSTATUS(wait_status) : WTERMSIG(wait_status);
  ending.err = read_all(folder / "stderr.txt");
  ending.results_file = fs::exists(folder / "output.txt");
  if (ending.results_file) ending.results = read_all(folder / "output.txt");
  fs::remove_all(folder);
  return ending;
}

TEST(StandardOutput, AWriteFailureIsReportedWithItsReasonAfterACompleteRun) {
  const Ending written = run_with_output(Output::kFile);
  ASSERT_TRUE(written.exited);
  ASSERT_EQ(written.status, 0) << written.err;
  ASSERT_TRUE(written.results_file);

  struct Case {
    const char* name;
    Output output;
    std::string message;
  } cases[] = {
      {"full device", Output::kFullDevice,
       "could not write standard output: No space left on device\n"},
      {"closed", Output::kClosed, "could not write standard output: Bad file descriptor\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ending ending = run_with_output(c.output);
    EXPECT_TRUE(ending.exited);
    EXPECT_EQ(ending.status, 1);
    EXPECT_EQ(ending.err, c.message);
    // The batch ran to its end: the same results file, and no prompt written into it.
    EXPECT_EQ(ending.results, written.results);
  }
}

TEST(StandardOutput, APipeWithoutAReaderEndsTheProcessThroughSigpipe) {
  const Ending ending = run_with_output(Output::kPipeWithoutReader);
  EXPECT_FALSE(ending.exited);
  EXPECT_EQ(ending.status, SIGPIPE);
  EXPECT_EQ(ending.err, "");
  EXPECT_FALSE(ending.results_file);
}

}  // namespace
}  // namespace kelvora::testing
