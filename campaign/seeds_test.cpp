#include "campaign/seeds.h"

#include <gtest/gtest.h>

#include <set>

namespace kelvora::campaign {
namespace {

// Outputs of the SplitMix64 reference implementation started at 1234567, and the first
// output started at 0.
TEST(Seeds, SplitMix64MatchesTheReferenceOutputs) {
  const std::uint64_t expected[] = {6457827717110365317ULL, 3203168211198807973ULL,
                                    9817491932198370423ULL, 4593380528125082431ULL,
                                    16408922859458223821ULL};
  for (std::uint64_t n = 0; n < 5; ++n) {
    EXPECT_EQ(splitmix64_output(1234567, n), expected[n]) << "output " << n;
  }
  EXPECT_EQ(splitmix64_output(0, 0), 0xe220a8397b1dcdafULL);
}

TEST(Seeds, BatchSeedsAreTheCampaignGeneratorsOutputs) {
  for (std::uint64_t k : {0ULL, 1ULL, 999999ULL}) {
    EXPECT_EQ(batch_seed(1234567, k), splitmix64_output(1234567, k));
  }
}

TEST(Seeds, NeighbouringCampaignsAndBatchesNeverShareASeed) {
  std::set<std::uint64_t> seeds;
  for (std::uint64_t s = 0; s < 100; ++s) {
    for (std::uint64_t k = 0; k < 100; ++k) seeds.insert(batch_seed(s, k));
  }
  EXPECT_EQ(seeds.size(), 100u * 100u);
}

TEST(Seeds, EveryStreamOfABatchHasItsOwnSeed) {
  const std::uint64_t b = batch_seed(7, 3);
  const std::set<std::uint64_t> seeds = {
      b, stream_seed(b, Stream::kProcess), stream_seed(b, Stream::kVariation),
      stream_seed(b, Stream::kRandomFaults), stream_seed(b, Stream::kMeasurements)};
  EXPECT_EQ(seeds.size(), 5u);
}

}  // namespace
}  // namespace kelvora::campaign
