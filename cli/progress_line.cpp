#include "cli/progress_line.h"

#include <cstdio>

namespace kelvora::cli {
namespace {

// Redraws at most this often: enough to look alive, few enough writes to cost nothing.
constexpr std::chrono::milliseconds kRedrawInterval{200};

std::string clock_text(double seconds) {
  const long total = static_cast<long>(seconds + 0.5);
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  }
  return text;
}

}  // namespace

ProgressLine::ProgressLine(std::ostream& out, bool terminal)
    : out_(out), terminal_(terminal), start_(std::chrono::steady_clock::now()) {}

std::string ProgressLine::text(const campaign::CampaignProgress& progress, double seconds) {
  const double rate = seconds > 0 ? static_cast<double>(progress.done) / seconds : 0;
  char counts[160];
  std::snprintf(counts, sizeof counts, "batches %llu/%llu, %llu failed, %.1f batches/s",
                static_cast<unsigned long long>(progress.done),
                static_cast<unsigned long long>(progress.total),
                static_cast<unsigned long long>(progress.failed), rate);
  std::string line = counts;
  if (rate > 0) {
    line += ", " + clock_text(static_cast<double>(progress.total - progress.done) / rate) + " left";
  }
  return line;
}

void ProgressLine::update(const campaign::CampaignProgress& progress) {
  if (!terminal_) return;
  const auto now = std::chrono::steady_clock::now();
  if (progress.done < progress.total && now - last_draw_ < kRedrawInterval) return;
  last_draw_ = now;
  const std::string line = text(progress, std::chrono::duration<double>(now - start_).count());
  const std::size_t padding = shown_ > line.size() ? shown_ - line.size() : 0;
  out_ << '\r' << line << std::string(padding, ' ') << std::flush;
  shown_ = line.size();
}

void ProgressLine::erase() {
  if (!terminal_ || shown_ == 0) return;
  out_ << '\r' << std::string(shown_, ' ') << '\r' << std::flush;
  shown_ = 0;
}

}  // namespace kelvora::cli
