// A small program that draws the result figures of a made-up batch and ends the run as the
// program does: figure files in the working directory and, in an interactive session on a
// desktop, the figure windows until the user closes them.
//
// Usage: figure_window_demo [choice]   (the plot choice of plotvat, 5 by default)

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "present/graphics.h"
#include "present/result_plots.h"
#include "runtime/run_error.h"

namespace {

constexpr std::size_t kSamples = 2000;  // a 400 h batch sampled every 0.2 h
constexpr double kSamplingTime = 0.2;
constexpr std::size_t kColumns = 18;

// Smooth, plausible-looking curves for every column: a rise, a wave and a level per column.
kelvora::Value made_up_results() {
  std::vector<double> data(kSamples * kColumns);
  for (std::size_t j = 1; j <= kColumns; ++j) {
    for (std::size_t i = 1; i <= kSamples; ++i) {
      const double t = kSamplingTime * static_cast<double>(i);
      const double rise = 1 - std::exp(-t / (20.0 * static_cast<double>(j)));
      const double wave = std::sin(t / (5.0 + static_cast<double>(j)));
      double v = static_cast<double>(j) * (1 + rise) + 0.1 * wave;
      if (j == 1) v = t;
      if (j == 15 || j == 16) v = 1e-4 * (1 + wave);  // acid and base flows, L/h
      data[(j - 1) * kSamples + (i - 1)] = v;
    }
  }
  return kelvora::Value::matrix(kSamples, kColumns, std::move(data));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const double choice = argc > 1 ? std::atof(argv[1]) : 5;
    kelvora::Graphics graphics(kelvora::GraphicsOptions{.interactive = isatty(STDIN_FILENO) == 1});
    kelvora::plotvat(graphics, kelvora::Value::scalar(choice), made_up_results());
    graphics.finish();
    return 0;
  } catch (const kelvora::RunError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
