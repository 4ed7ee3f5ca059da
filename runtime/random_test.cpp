#include "runtime/random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace kelvora {
namespace {

TEST(NormalGenerator, SeededWithTheStartStateDrawsWhatTheConsoleGeneratorDraws) {
  NormalGenerator console;
  NormalGenerator seeded(NormalGenerator::kStartState);
  EXPECT_EQ(console.draw(1001), seeded.draw(1001));
}

TEST(NormalGenerator, TheSeedAloneDecidesTheSequence) {
  const std::vector<double> first = NormalGenerator(42).draw(500);
  EXPECT_EQ(NormalGenerator(42).draw(500), first);
  for (std::uint64_t other : {0ULL, 41ULL, 43ULL, 1ULL << 63}) {
    const std::vector<double> drawn = NormalGenerator(other).draw(500);
    std::size_t equal = 0;
    for (std::size_t i = 0; i < drawn.size(); ++i) equal += drawn[i] == first[i];
    EXPECT_EQ(equal, 0u) << "seed " << other;
  }
}

TEST(NormalGenerator, SeededDrawsAreStandardNormal) {
  // 200000 draws: the standard error of the mean is 0.0022 and of the variance 0.0032, so
  // bounds of 0.01 and 0.015 fail only by chance at well over four standard errors.
  for (std::uint64_t seed : {1ULL, 0x9e3779b97f4a7c15ULL}) {
    const std::vector<double> x = NormalGenerator(seed).draw(200000);
    double sum = 0, squares = 0, beyond_two = 0;
    for (double v : x) {
      sum += v;
      squares += v * v;
      beyond_two += std::abs(v) > 2;
    }
    const double n = static_cast<double>(x.size());
    EXPECT_NEAR(sum / n, 0.0, 0.01) << "seed " << seed;
    EXPECT_NEAR(squares / n, 1.0, 0.015) << "seed " << seed;
    EXPECT_NEAR(beyond_two / n, 0.0455, 0.003) << "seed " << seed;  // two-sided 2-sigma tail
  }
}

}  // namespace
}  // namespace kelvora
