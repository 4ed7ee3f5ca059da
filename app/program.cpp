#include "app/program.h"

#include <unistd.h>

#include <cstdio>

#include "app/function_table.h"
#include "present/graphics.h"
#include "runtime/run_error.h"

namespace kelvora {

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
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  graphics.finish();
  return 0;
}

}  // namespace kelvora
