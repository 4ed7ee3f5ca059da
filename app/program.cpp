#include "app/program.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

#include "app/function_table.h"
#include "present/graphics.h"
#include "runtime/run_error.h"

namespace kelvora {
namespace {

// Ends the run on an error: the progress bar is erased so the message starts a clean line.
int report_end(Graphics& graphics, const std::string& message) {
  graphics.progress().abandon();
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

}  // namespace

int run_program(Build build, int argc, char** argv) {
  std::unique_ptr<Console> console = make_standard_console();
  NormalGenerator randn;
  // Windows are for a person at a terminal; piped answers never wait on a window.
  Graphics graphics(GraphicsOptions{.interactive = isatty(STDIN_FILENO) == 1});
  Session session{*console, randn, graphics, build};
  Values arguments;
  for (int k = 1; k < argc; ++k) arguments.push_back(Value::text(argv[k]));
  try {
    call_by_name(session, "kelvorav20", 0, std::move(arguments));
  } catch (const RunError& e) {
    return report_end(graphics, e.what());
  } catch (const std::exception& e) {
    // Not a run-time error of the array functions (memory exhausted, say): still a clear end.
    return report_end(graphics, std::string("Internal error: ") + e.what());
  }
  graphics.finish();
  return 0;
}

}  // namespace kelvora
