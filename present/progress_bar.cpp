#include "present/progress_bar.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "runtime/run_error.h"

namespace kelvora {

namespace {

// Cells of the bar: with the message, the percent and the time the line stays well inside
// an 80-column terminal, so the carriage return always lands on the same line.
constexpr int kBarCells = 30;

std::string elapsed_text(double seconds) {
  const long total = static_cast<long>(seconds > 0 ? seconds : 0);
  const long hours = total / 3600;
  const long minutes = total / 60 % 60;
  const long secs = total % 60;
  char text[32];
  if (hours > 0) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", hours, minutes, secs);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", minutes, secs);
  }
  return text;
}

double clipped(double fraction) {
  if (!(fraction > 0)) return 0;  // also not-a-number
  return fraction < 1 ? fraction : 1;
}

}  // namespace

ProgressBar::ProgressBar()
    : ProgressBar(
          [](std::string_view text) {
            std::fwrite(text.data(), 1, text.size(), stderr);
            std::fflush(stderr);
          },
          isatty(STDERR_FILENO) == 1) {}

ProgressBar::ProgressBar(std::ostream& out, bool terminal, Clock clock)
    : ProgressBar([&out](std::string_view text) { out << text << std::flush; }, terminal,
                  std::move(clock)) {}

ProgressBar::ProgressBar(Writer write, bool terminal, Clock clock)
    : write_(std::move(write)), terminal_(terminal), clock_(std::move(clock)) {}

double ProgressBar::steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double ProgressBar::open(std::string_view message) {
  if (is_open()) close(open_handle_);
  message_ = message;
  open_handle_ = ++last_handle_;
  start_seconds_ = clock_();
  fraction_ = 0;
  if (terminal_) draw(line_text(fraction_));
  return open_handle_;
}

void ProgressBar::update(double handle, double fraction) {
  if (!is_open() || handle != open_handle_) return;
  fraction_ = clipped(fraction);
  if (terminal_) draw(line_text(fraction_));  // off a terminal not even the text is made
}

void ProgressBar::close(double handle) {
  if (!is_open() || handle != open_handle_) return;
  if (terminal_ && !shown_.empty()) {
    write_('\r' + std::string(shown_.size(), ' ') + '\r');
  }
  shown_.clear();
  open_handle_ = 0;
}

std::string ProgressBar::line_text(double fraction) const {
  const int filled = static_cast<int>(fraction * kBarCells);
  const int percent = static_cast<int>(fraction * 100);
  char tail[16];
  std::snprintf(tail, sizeof tail, "] %3d%% ", percent);
  return message_ + " [" + std::string(filled, '=') + std::string(kBarCells - filled, ' ') + tail +
         elapsed_text(clock_() - start_seconds_);
}

void ProgressBar::draw(const std::string& text) {
  if (!terminal_ || text == shown_) return;
  // Blanks cover the tail of a longer previous text (the time can shrink after a reopen).
  const std::size_t cover = shown_.size() > text.size() ? shown_.size() - text.size() : 0;
  write_('\r' + text + std::string(cover, ' '));
  shown_ = text;
}

Value waitbar(ProgressBar& bar, const Value& x, const Value& message_or_handle) {
  const double fraction = x.to_scalar("the waitbar fraction");
  if (message_or_handle.is_text()) {
    const double handle = bar.open(message_or_handle.str());
    bar.update(handle, fraction);
    return Value::scalar(handle);
  }
  const double handle = message_or_handle.to_scalar("the waitbar handle");
  bar.update(handle, fraction);
  return Value::scalar(handle);
}

void close(ProgressBar& bar, const Value& h) {
  bar.close(h.to_scalar("the handle to close"));
}

}  // namespace kelvora
