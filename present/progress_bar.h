#pragma once
// The batch progress bar: one line on a terminal, redrawn in place.
//
// The bar draws only when its stream is a terminal; on a pipe or a file it writes nothing at
// all, so scripted runs and results captured from standard error stay clean. A redraw
// happens only when the visible text changes (a percent, a bar cell or a second of elapsed
// time), so thousands of updates cost a few dozen writes.

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "runtime/value.h"

namespace kelvora {

class ProgressBar {
 public:
  // Seconds since some fixed start; injectable so tests control the elapsed time.
  using Clock = std::function<double()>;

  // Where the bar's text goes; each call is one redraw, flushed.
  using Writer = std::function<void(std::string_view)>;

  // A bar on standard error, shown only when standard error is a terminal. It writes through
  // stdio: the console programs then need no iostreams, whose start-up costs a simple run
  // about a tenth of its time.
  ProgressBar();
  // A bar on `out`, shown only when `terminal` is true.
  ProgressBar(std::ostream& out, bool terminal, Clock clock = steady_seconds);
  ProgressBar(Writer write, bool terminal, Clock clock = steady_seconds);

  // Opens the bar with `message` and an empty bar (closing an open one first) and returns
  // its handle, a positive number that differs for each bar of the run.
  double open(std::string_view message);
  // Shows `fraction` of the work done, clipped to 0..1 (not-a-number counts as 0). An
  // update for a handle other than the open bar's changes nothing.
  void update(double handle, double fraction);
  // Erases the bar from the line; closing a handle that is not open changes nothing.
  void close(double handle);

  // Erases the open bar, whatever its handle: the run is ending with an error message that
  // should start on a clean line.
  void abandon() { close(open_handle_); }

  bool is_open() const { return open_handle_ > 0; }

  static double steady_seconds();

 private:
  std::string line_text(double fraction) const;
  void draw(const std::string& text);

  Writer write_;
  bool terminal_;
  Clock clock_;
  std::string message_;
  double open_handle_ = 0;
  double last_handle_ = 0;
  double start_seconds_ = 0;
  double fraction_ = 0;
  std::string shown_;  // the text on the line now, empty when nothing is drawn
};

// `h = waitbar(x, message)` opens a bar showing fraction x and returns its handle;
// `waitbar(x, h)` shows fraction x on bar h and returns h. x must be a scalar.
Value waitbar(ProgressBar& bar, const Value& x, const Value& message_or_handle);

// `close(h)`: erases bar h.
void close(ProgressBar& bar, const Value& h);

}  // namespace kelvora
