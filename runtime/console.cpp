#include "runtime/console.h"

#include <dlfcn.h>
#include <editline/readline.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/answer_evaluator.h"
#include "runtime/run_error.h"

namespace kelvora {

namespace {

// What an answer may be, told after every refused line.
constexpr std::string_view kAnswerHint =
    "(type numbers, [rows; of numbers] or 'text' in quotes). Please answer again.";

// Writes and flushes the text; answers the errno of a failure, 0 when all went out.
int write_all(std::FILE* stream, std::string_view text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  if (std::fflush(stream) != 0 || !written) return errno != 0 ? errno : EIO;
  return 0;
}

// The line without its line end; a carriage return before it (a file saved with CR LF line
// ends) belongs to the line end too.
std::string without_line_end(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Reads one line of any length from standard input; nothing at end of input or on a read
// error, so a broken pipe ends the dialogue instead of asking forever.
std::optional<std::string> read_plain_line() {
  char* buffer = nullptr;
  std::size_t capacity = 0;
  const ssize_t n = ::getline(&buffer, &capacity, stdin);
  std::optional<std::string> line;
  if (n >= 0) line = without_line_end(std::string(buffer, static_cast<std::size_t>(n)));
  std::free(buffer);
  return line;
}

// The line editor's shared library, by the name its run-time package installs. It is loaded
// only when standard input is a terminal: a scripted or piped run never maps it (nor the
// terminal libraries it pulls in), which keeps a short run's start-up short.
constexpr const char* kLineEditorLibrary = "libedit.so.2";

// libedit's reading and history functions, looked up in the library at run time. The types
// come from its header, so a changed declaration is a compile error here.
class LineEditor {
 public:
  // Loads the library; `usable()` is false when it or one of its functions is missing.
  LineEditor() : library_(::dlopen(kLineEditorLibrary, RTLD_NOW | RTLD_LOCAL)) {
    if (library_ == nullptr) return;
    readline_ = reinterpret_cast<decltype(&::readline)>(::dlsym(library_, "readline"));
    add_history_ = reinterpret_cast<decltype(&::add_history)>(::dlsym(library_, "add_history"));
  }
  // The library stays loaded: it keeps the terminal's state until the process ends.
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  bool usable() const { return readline_ != nullptr && add_history_ != nullptr; }

  // Line editing and a history of the answers of this run; nothing at end of input.
  std::optional<std::string> read_line(std::string_view prompt) const {
    char* raw = readline_(std::string(prompt).c_str());
    if (raw == nullptr) return std::nullopt;
    std::string line(raw);
    std::free(raw);
    if (!line.empty()) add_history_(line.c_str());
    return line;
  }

 private:
  void* library_;
  decltype(&::readline) readline_ = nullptr;
  decltype(&::add_history) add_history_ = nullptr;
};

class StandardConsole : public Console {
 public:
  StandardConsole() {
    if (::isatty(STDIN_FILENO) == 1) {
      editor_ = std::make_unique<LineEditor>();
      // Without the library a terminal is read plainly: answers still work, unedited.
      if (!editor_->usable()) editor_.reset();
    }
  }

  void write(std::string_view text) override { note(write_all(stdout, text)); }
  void write_error(std::string_view text) override { write_all(stderr, text); }

  std::optional<std::string> read_line(std::string_view prompt) override {
    if (editor_) return editor_->read_line(prompt);
    note(write_all(stdout, prompt));
    return read_plain_line();
  }

  std::optional<std::string> output_failure() const override { return output_failure_; }

 private:
  // Keeps the first failure: the stream's buffer is dropped after it, so the reason cannot be
  // found again at the end of the run.
  void note(int error_number) {
    if (error_number != 0 && !output_failure_) output_failure_ = std::strerror(error_number);
  }

  std::unique_ptr<LineEditor> editor_;  // only on a terminal
  std::optional<std::string> output_failure_;
};

}  // namespace

std::unique_ptr<Console> make_standard_console() {
  return std::make_unique<StandardConsole>();
}

ScriptedConsole::ScriptedConsole(std::vector<std::string> answers) : answers_(std::move(answers)) {}

void ScriptedConsole::write(std::string_view text) {
  transcript_ += text;
}

void ScriptedConsole::write_error(std::string_view text) {
  errors_ += text;
}

std::optional<std::string> ScriptedConsole::read_line(std::string_view prompt) {
  transcript_ += prompt;
  if (next_ >= answers_.size()) return std::nullopt;
  const std::string& answer = answers_[next_++];
  transcript_ += answer;
  transcript_ += '\n';
  return answer;
}

Value input(Console& console, std::string_view prompt) {
  for (;;) {
    const std::optional<std::string> line = console.read_line(prompt);
    if (!line) {
      error("End of input while waiting for an answer to \"" + std::string(prompt) + "\".");
    }
    try {
      return evaluate_answer(*line);
    } catch (const AnswerError& refused) {
      console.write_error("Cannot use the answer \"" + *line + "\": " + refused.what() + " " +
                          std::string(kAnswerHint) + "\n");
    }
  }
}

Value input_until_answered(Console& console, std::string_view prompt) {
  Value answer = input(console, prompt);
  while (answer.is_empty()) answer = input(console, prompt);
  return answer;
}

void disp(Console& console, std::string_view text) {
  std::string line(text);
  line += '\n';
  console.write(line);
}

}  // namespace kelvora
