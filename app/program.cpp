#include "app/program.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "app/function_table.h"
#include "present/graphics.h"
#include "runtime/run_error.h"

namespace kelvora {
namespace {

// A standard stream the caller left closed is held open on /dev/null, so that no file the run
// opens (the results file, say) takes its number and receives the dialogue. Standard output
// is held read-only: writing to it still fails, as it would have, and is reported at the end.
void hold_closed_standard_streams() {
  struct Stream {
    int fd;
    int flags;
  };
  for (const Stream s : {Stream{STDIN_FILENO, O_RDONLY}, Stream{STDOUT_FILENO, O_RDONLY},
                         Stream{STDERR_FILENO, O_WRONLY}}) {
    if (::fcntl(s.fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = ::open("/dev/null", s.flags | O_CLOEXEC);
    if (held < 0 || held == s.fd) continue;
    ::dup2(held, s.fd);  // dup2 clears close-on-exec on the copy
    ::close(held);
  }
}

// Ends the run on an error: the progress bar is erased so the message starts a clean line.
int report_end(Graphics& graphics, const std::string& message) {
  graphics.progress().abandon();
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

// Runs the main function by name; answers the exit status.
int run_main_function(Session& session, Graphics& graphics, Values arguments) {
  try {
    call_by_name(session, "kelvorav20", 0, std::move(arguments));
    // Saving the figures can fail too (their module missing beside the program, say): that is
    // reported as any run-time error, not left to end the process with an abort.
    graphics.finish();
  } catch (const RunError& e) {
    return report_end(graphics, e.what());
  } catch (const std::exception& e) {
    // Not a run-time error of the array functions (memory exhausted, say): still a clear end.
    return report_end(graphics, std::string("Internal error: ") + e.what());
  }
  return 0;
}

// Why standard output could not be written during the run, or nothing. A run whose output was
// lost has failed, as for any console tool, even when its results file is complete. A broken
// pipe never gets here: SIGPIPE ends the process at the write, with its conventional status.
std::optional<std::string> standard_output_failure(const Console& console) {
  if (std::optional<std::string> failure = console.output_failure()) return failure;
  errno = 0;
  if (std::fflush(stdout) != 0) return std::strerror(errno != 0 ? errno : EIO);
  if (std::ferror(stdout) != 0) return std::strerror(EIO);
  return std::nullopt;
}

}  // namespace

int run_program(Build build, int argc, char** argv) {
  hold_closed_standard_streams();
  std::unique_ptr<Console> console = make_standard_console();
  NormalGenerator randn;
  // Windows are for a person at a terminal; piped answers never wait on a window.
  Graphics graphics(GraphicsOptions{.interactive = isatty(STDIN_FILENO) == 1});
  Session session{*console, randn, graphics, build};
  Values arguments;
  for (int k = 1; k < argc; ++k) arguments.push_back(Value::text(argv[k]));
  int status = run_main_function(session, graphics, std::move(arguments));
  if (const std::optional<std::string> failure = standard_output_failure(*console)) {
    std::fprintf(stderr, "could not write standard output: %s\n", failure->c_str());
    status = 1;
  }
  return status;
}

}  // namespace kelvora
