#include "sim/interval_limit.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>

#include "runtime/number_text.h"
#include "runtime/range.h"
#include "runtime/run_error.h"

namespace kelvora {
namespace {

// Counts from 2^64 on have no exact integer text here; they are shown as numbers.
constexpr double kCountTextLimit = 0x1p64;

std::string count_text(double count) {
  if (count < kCountTextLimit) return std::to_string(static_cast<std::uint64_t>(count));
  return num2str(count);
}

std::string gigabytes_text(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1e9);
  return text;
}

std::uint64_t physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

}  // namespace

std::uint64_t usable_memory_bytes() {
  std::uint64_t bytes = physical_memory_bytes();
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    bytes = std::min<std::uint64_t>(bytes, limit.rlim_cur);
  }
  return bytes;
}

std::uint64_t max_batch_intervals(std::uint64_t memory_bytes) {
  return memory_bytes / kBatchBytesPerInterval;
}

std::uint64_t max_batches_held(double tt, double step2, std::uint64_t memory_bytes) {
  const double intervals = whole_step_count(tt, step2);
  if (!(intervals >= 1)) return memory_bytes;  // a batch without intervals holds next to nothing
  return static_cast<std::uint64_t>(static_cast<double>(max_batch_intervals(memory_bytes)) /
                                    intervals);
}

void require_holdable_interval_count(double tt, double step2, std::uint64_t memory_bytes) {
  // Counted as the batch counts them, and compared as doubles, so that no count beyond the
  // range of an integer is ever converted.
  const double intervals = whole_step_count(tt, step2);
  const std::uint64_t most = max_batch_intervals(memory_bytes);
  if (intervals <= static_cast<double>(most)) return;
  error("The simulation time of " + num2str(tt) + " h at a sampling time of " + num2str(step2) +
        " h makes " + count_text(intervals) +
        " sampling intervals, more than this machine can hold: a batch needs about " +
        std::to_string(kBatchBytesPerInterval) + " bytes per interval, so its " +
        gigabytes_text(memory_bytes) + " of memory hold at most " + std::to_string(most) +
        " intervals.");
}

}  // namespace kelvora
