#include "sim/interval_limit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "runtime/run_error.h"

namespace kelvora {
namespace {

// A machine with 24 GB of memory holds 24e9 / 512 = 46875000 intervals.
constexpr std::uint64_t kMemory = 24'000'000'000;
constexpr std::uint64_t kMost = 46'875'000;

std::string refusal(double tt, double step2, std::uint64_t memory = kMemory) {
  try {
    require_holdable_interval_count(tt, step2, memory);
  } catch (const RunError& e) {
    return e.what();
  }
  return "";
}

std::string expected_refusal(const std::string& tt, const std::string& count) {
  return "The simulation time of " + tt + " h at a sampling time of 0.2 h makes " + count +
         " sampling intervals, more than this machine can hold: a batch needs about 512 bytes "
         "per interval, so its 24.0 GB of memory hold at most 46875000 intervals.";
}

TEST(IntervalLimit, CountsBeyondTheMemoryAreRefusedNamingTheTimesAndTheLimit) {
  struct Case {
    double tt;
    std::string message;
  } cases[] = {
      {1e9, expected_refusal("1000000000", "5000000000")},
      {1e18, expected_refusal("1e+18", "5000000000000000000")},
      {1e20, expected_refusal("1e+20", "5e+20")},
      {1e300, expected_refusal("1e+300", "5e+300")},
      {400, ""},
      {9'375'000, ""},  // exactly the most that fits: 46875000 intervals
      {9'375'000.2, expected_refusal("9375000.2", "46875001")},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.tt, 0.2), c.message) << c.tt;
}

TEST(IntervalLimit, TheLimitFollowsTheMemory) {
  EXPECT_EQ(max_batch_intervals(kMemory), kMost);
  EXPECT_EQ(max_batch_intervals(kBatchBytesPerInterval - 1), 0u);
  EXPECT_EQ(refusal(1, 0.5, 2 * kBatchBytesPerInterval), "");
  EXPECT_NE(refusal(1, 0.3, 2 * kBatchBytesPerInterval), "");
  // This machine holds at least a batch of a few hundred hours, and not one of 1e9 h.
  EXPECT_EQ(refusal(400, 0.2, usable_memory_bytes()), "");
  EXPECT_NE(refusal(1e9, 0.2, usable_memory_bytes()), "");
}

}  // namespace
}  // namespace kelvora
