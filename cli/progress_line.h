#pragma once
// The campaign's progress line on standard error: batches done of the total, failed ones,
// batches per second and the time left. Drawn in place, only on a terminal, at most a few
// times a second, and erased when the campaign ends.

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>

#include "campaign/runner.h"

namespace kelvora::cli {

class ProgressLine {
 public:
  ProgressLine(std::ostream& out, bool terminal);
  ~ProgressLine() { erase(); }

  void update(const campaign::CampaignProgress& progress);
  void erase();

  // The text of the line, e.g. "batches 120/1000, 1 failed, 35.2 batches/s, 0:25 left".
  static std::string text(const campaign::CampaignProgress& progress, double seconds);

 private:
  std::ostream& out_;
  bool terminal_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_{};
  std::size_t shown_ = 0;  // characters on the line now
};

}  // namespace kelvora::cli
