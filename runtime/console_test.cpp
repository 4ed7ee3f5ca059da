#include "runtime/console.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "runtime/run_error.h"

namespace kelvora {
namespace {

using ::testing::HasSubstr;

TEST(ScriptedConsoleTest, TranscriptShowsPromptsTextAndEchoedAnswers) {
  ScriptedConsole console({"400", "", "[1 2]"});
  disp(console, " ");
  EXPECT_EQ(input(console, "Simulation time (h): "), Value::scalar(400));
  EXPECT_EQ(input(console, "Defaults (Hit Enter): "), Value::empty());
  console.write("no line end");
  EXPECT_EQ(input(console, "Row: "), Value::row({1, 2}));
  EXPECT_EQ(console.transcript(),
            " \nSimulation time (h): 400\nDefaults (Hit Enter): \nno line endRow: [1 2]\n");
  EXPECT_EQ(console.errors(), "");
  EXPECT_EQ(console.remaining(), 0u);
}

TEST(InputTest, RefusedLineIsExplainedAndTheSameQuestionAskedAgain) {
  ScriptedConsole console({"mydata.txt", "[1 2", "'mydata.txt'", "unused"});
  const std::string prompt = "Please type the full output file name (mydata.txt) in quotes: ";
  EXPECT_EQ(input(console, prompt), Value::text("mydata.txt"));
  EXPECT_EQ(console.transcript(),
            prompt + "mydata.txt\n" + prompt + "[1 2\n" + prompt + "'mydata.txt'\n");
  EXPECT_EQ(console.errors(),
            "Cannot use the answer \"mydata.txt\": unknown name \"mydata\" at column 1 (type "
            "numbers, [rows; of numbers] or 'text' in quotes). Please answer again.\n"
            "Cannot use the answer \"[1 2\": the bracket has no closing \"]\" at column 1 (type "
            "numbers, [rows; of numbers] or 'text' in quotes). Please answer again.\n");
  EXPECT_EQ(console.remaining(), 1u);
}

TEST(InputTest, EndOfInputIsARunErrorNamingTheQuestion) {
  for (const auto& answers : {std::vector<std::string>{}, {"oops", "still wrong"}}) {
    ScriptedConsole console(answers);
    try {
      input(console, "Simulation time (h): ");
      ADD_FAILURE() << "no error at end of input";
    } catch (const RunError& e) {
      EXPECT_STREQ(e.what(),
                   "End of input while waiting for an answer to \"Simulation time (h): \".");
    }
  }
}

// Puts `text` behind standard input through a pipe for the life of the object, so the
// standard console reads it as it would read answers piped into the program.
class PipedStandardInput {
 public:
  explicit PipedStandardInput(const std::string& text) : saved_(::dup(STDIN_FILENO)) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
    std::clearerr(stdin);
  }
  ~PipedStandardInput() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
    std::clearerr(stdin);
  }

 private:
  int saved_;
};

TEST(StandardConsoleTest, PipedAnswersAreReadPlainlyAfterAnUnendedPrompt) {
  PipedStandardInput piped("400\n'a b'\r\n\nlast without line end");
  const auto console = make_standard_console();
  testing::internal::CaptureStdout();
  const auto first = console->read_line("Simulation time (h): ");
  const auto second = console->read_line("Q2: ");
  const auto third = console->read_line("Q3: ");
  const auto fourth = console->read_line("Q4: ");
  const auto end = console->read_line("Q5: ");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Simulation time (h): Q2: Q3: Q4: Q5: ");
  EXPECT_EQ(first, "400");
  EXPECT_EQ(second, "'a b'");
  EXPECT_EQ(third, "");
  EXPECT_EQ(fourth, "last without line end");
  EXPECT_EQ(end, std::nullopt);
}

TEST(StandardConsoleTest, EndOfPipedInputEndsTheQuestionInsteadOfLooping) {
  PipedStandardInput piped("not an answer\n");
  const auto console = make_standard_console();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_THROW(input(*console, "Sampling time (h): "), RunError);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Sampling time (h): Sampling time (h): ");
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("Cannot use the answer \"not an answer\": unknown name \"not\""));
}

// Standard input replaced by the slave side of a new pseudo-terminal for the life of the
// object, so the standard console sees a terminal.
class TerminalStandardInput {
 public:
  TerminalStandardInput()
      : saved_(::dup(STDIN_FILENO)), master_(::posix_openpt(O_RDWR | O_NOCTTY)) {
    EXPECT_GE(master_, 0);
    EXPECT_EQ(::grantpt(master_), 0);
    EXPECT_EQ(::unlockpt(master_), 0);
    const int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave, 0);
    ::dup2(slave, STDIN_FILENO);
    ::close(slave);
  }
  ~TerminalStandardInput() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
    ::close(master_);
  }

 private:
  int saved_;
  int master_;
};

bool line_editor_loaded() {
  void* library = ::dlopen("libedit.so.2", RTLD_NOW | RTLD_NOLOAD);
  if (library != nullptr) ::dlclose(library);  // drops only the reference taken here
  return library != nullptr;
}

// The line editor is mapped only for a terminal. The cases run in this order in one process:
// once loaded, a library stays loaded.
TEST(StandardConsoleTest, LineEditorIsLoadedOnlyWhenStandardInputIsATerminal) {
  ASSERT_FALSE(line_editor_loaded()) << "the test program itself must not link the line editor";
  {
    PipedStandardInput piped("400\n");
    const auto console = make_standard_console();
    testing::internal::CaptureStdout();
    EXPECT_EQ(console->read_line("Q: "), "400");
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(line_editor_loaded()) << "piped answers";
  }
  {
    TerminalStandardInput terminal;
    ASSERT_EQ(::isatty(STDIN_FILENO), 1);
    const auto console = make_standard_console();
    EXPECT_TRUE(line_editor_loaded()) << "a terminal";
  }
}

}  // namespace
}  // namespace kelvora
