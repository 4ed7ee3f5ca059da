#include "runtime/driven_states_lu.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <string>

#include "runtime/fixed_lu.h"

namespace kelvora {
namespace {

// Five states of which 1 and 4 are driven: their columns hold only their diagonal entries.
constexpr std::size_t kN = 5;
constexpr std::array<std::size_t, 2> kDriven = {1, 4};
using Lu = DrivenStatesLu<kN, kDriven>;

bool is_driven(std::size_t j) {
  return j == kDriven[0] || j == kDriven[1];
}

// A matrix with the driven structure, entries of mixed sizes and signs; the coupled block
// needs row exchanges (its first pivot is tiny).
Lu::Matrix structured_matrix(std::mt19937_64& random) {
  std::uniform_real_distribution<double> entry(-1, 1);
  std::uniform_int_distribution<int> exponent(-4, 4);
  Lu::Matrix w{};
  for (std::size_t i = 0; i < kN; ++i) {
    for (std::size_t j = 0; j < kN; ++j) {
      if (is_driven(j) && i != j) continue;
      w[i * kN + j] = entry(random) * std::pow(10.0, exponent(random));
    }
  }
  w[0] = 1e-12;
  return w;
}

TEST(DrivenStatesLu, SolvesAsTheFullFactorisationDoes) {
  std::mt19937_64 random(7);
  for (int trial = 0; trial < 200; ++trial) {
    const Lu::Matrix w = structured_matrix(random);
    Lu::Vector b;
    for (double& v : b) v = std::uniform_real_distribution<double>(-3, 3)(random);
    Lu lu;
    FixedLu<kN> full;
    ASSERT_TRUE(lu.factor(w));
    ASSERT_TRUE(full.factor(w));
    Lu::Vector x = b, expected = b;
    lu.solve(x);
    full.solve(expected);
    for (std::size_t i = 0; i < kN; ++i) {
      // Both are backward stable: the residual of each is at rounding level.
      double residual = -b[i], size = std::fabs(b[i]);
      for (std::size_t j = 0; j < kN; ++j) {
        residual += w[i * kN + j] * x[j];
        size += std::fabs(w[i * kN + j] * x[j]);
      }
      EXPECT_LT(std::fabs(residual), 1e-14 * size) << "trial " << trial << ", row " << i;
      EXPECT_NEAR(x[i], expected[i], 1e-9 * (std::fabs(expected[i]) + 1))
          << "trial " << trial << ", element " << i;
    }
  }
}

TEST(DrivenStatesLu, RefusesAZeroOrNonFinitePivot) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::mt19937_64 random(3);
  const Lu::Matrix good = structured_matrix(random);
  struct Case {
    std::string name;
    std::size_t row, col;
    double value;
  };
  const Case cases[] = {
      {"driven diagonal zero", 1, 1, 0},
      {"driven diagonal not a number", 4, 4, nan},
      {"driven diagonal infinite", 4, 4, inf},
      {"coupled entry not a number", 2, 3, nan},
  };
  for (const Case& c : cases) {
    Lu::Matrix w = good;
    w[c.row * kN + c.col] = c.value;
    Lu lu;
    EXPECT_FALSE(lu.factor(w)) << c.name;
  }
  // A singular coupled block: coupled rows 0 and 2 equal.
  Lu::Matrix singular = good;
  for (const std::size_t j : {0, 2, 3}) singular[2 * kN + j] = singular[0 * kN + j];
  Lu lu;
  EXPECT_FALSE(lu.factor(singular));
}

}  // namespace
}  // namespace kelvora
