#pragma once
// The graphics services of one run: the figures with their grids of axes, the progress bar,
// and the figure files (and, on a desktop, the figure windows) at the end of the run.
//
// The app makes one Graphics per run and passes it to whatever draws. Figures are numbered
// from 1 in the order they open. Operations act on the current figure and its current axes,
// creating them when there are none, as an interactive plotting environment does.

#include <filesystem>
#include <string_view>
#include <vector>

#include "present/figure.h"
#include "present/progress_bar.h"

namespace kelvora {

struct GraphicsOptions {
  // True when a person runs the program at a terminal (standard input is a terminal): then
  // finish() also shows the figures in windows when a desktop display is available.
  bool interactive = false;
};

class Graphics {
 public:
  explicit Graphics(GraphicsOptions options = {});

  // `figure`: opens a new empty figure, which becomes the current figure.
  void figure();
  // `subplot(m, n, p)`: makes the axes in cell p of an m-by-n grid of the current figure the
  // current axes. Axes already in that cell of that grid stay as they are, line and labels
  // kept; otherwise new empty axes are made there, replacing any axes they would overlap.
  // Opens a figure when none is open. A grid without cells or a cell outside the grid is a
  // run-time error.
  void subplot(int m, int n, int p);
  // `subplot(mnp)`: the three-digit form, hundreds m, tens n and units p (subplot(221)).
  void subplot(int mnp);
  // `plot(x, y)`: the current axes show one line of y against x instead of what they
  // showed before (line, labels and title). x and y must have the same length.
  void plot(std::vector<double> x, std::vector<double> y);
  // `xlabel`, `ylabel`, `title`: set the text of the current axes.
  void xlabel(std::string_view text);
  void ylabel(std::string_view text);
  void title(std::string_view text);

  const std::vector<Figure>& figures() const { return figures_; }
  // The current figure and axes; null when there are none.
  const Figure* current_figure() const;
  const Axes* current_axes() const;

  // The progress bar of the run (on standard error when it is a terminal).
  ProgressBar& progress() { return progress_; }

  // Saves every figure as figure<N>.png in `folder`. A file that cannot be written gives a
  // warning naming it and the reason; the run goes on.
  void save_figures(const std::filesystem::path& folder) const;
  // The end of the run: saves the figures in the working directory and, in an interactive
  // session on a desktop, shows them in windows until the user has closed them all. Then the
  // drawing libraries' font caches are released (see font_caches.h).
  void finish();

 private:
  Figure& current_or_new_figure();
  Axes& current_or_new_axes();

  GraphicsOptions options_;
  std::vector<Figure> figures_;
  int current_figure_ = -1;  // index into figures_
  ProgressBar progress_;
};

}  // namespace kelvora
