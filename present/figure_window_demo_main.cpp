// A small program that draws the result figures of a made-up batch and ends the run as the
// program does: figure files in the working directory and, in an interactive session on a
// desktop, the figure windows until the user closes them.
//
// Usage: figure_window_demo [choice]   (the plot choice of plotvat, 5 by default)

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "present/graphics.h"
#include "present/result_plots.h"
#include "present/testing_made_up_batch.h"
#include "runtime/run_error.h"

int main(int argc, char** argv) {
  try {
    const double choice = argc > 1 ? std::atof(argv[1]) : 5;
    kelvora::Graphics graphics(kelvora::GraphicsOptions{.interactive = isatty(STDIN_FILENO) == 1});
    kelvora::plotvat(graphics, kelvora::Value::scalar(choice),
                     kelvora::test_support::made_up_results());
    graphics.finish();
    return 0;
  } catch (const kelvora::RunError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
