#include "runtime/fixed_lu.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

namespace kelvora {
namespace {

constexpr std::size_t kN = 4;
using Lu = FixedLu<kN>;

// |A x - b| relative to |A| |x| + |b|, row by row.
double residual(const Lu::Matrix& a, const Lu::Vector& x, const Lu::Vector& b) {
  double worst = 0;
  for (std::size_t i = 0; i < kN; ++i) {
    double sum = -b[i], size = std::fabs(b[i]);
    for (std::size_t j = 0; j < kN; ++j) {
      sum += a[i * kN + j] * x[j];
      size += std::fabs(a[i * kN + j] * x[j]);
    }
    worst = std::max(worst, std::fabs(sum) / size);
  }
  return worst;
}

TEST(FixedLu, SolvesSystemsThatNeedPivoting) {
  struct Case {
    std::string name;
    Lu::Matrix a;
  };
  const Case cases[] = {
      {"diagonal", {2, 0, 0, 0, 0, -3, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 1e-6}},
      // A zero on the first diagonal: solvable only with a row exchange.
      {"permutation", {0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0}},
      // A tiny first pivot: without pivoting the factors grow by 1e12 and the answer is lost.
      {"tiny pivot", {1e-12, 1, 2, 3, 1, 1, 0, 1, 2, 0, 1, 1, 3, 1, 1, 0}},
      // Entries of very different sizes, as in the model's iteration matrix.
      {"badly scaled", {1e4, 2e-3, 0, 1e2, 3e-1, 5e6, 1e-5, 0, 0, 2, 7e-2, 1e3, 1, 0, 4e1, 9}},
  };
  const Lu::Vector b = {1, -2, 3.5, 0.25};
  for (const Case& c : cases) {
    Lu lu;
    ASSERT_TRUE(lu.factor(c.a)) << c.name;
    Lu::Vector x = b;
    lu.solve(x);
    EXPECT_LT(residual(c.a, x, b), 1e-14) << c.name;
  }
}

TEST(FixedLu, RefusesSingularAndNonFiniteMatrices) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Lu::Matrix refused[] = {
      {1, 2, 3, 4, 2, 4, 6, 8, 0, 0, 1, 0, 0, 0, 0, 1},  // two rows in proportion
      {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},  // a zero column
      {1, 0, 0, 0, 0, nan, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},
  };
  for (const Lu::Matrix& a : refused) {
    Lu lu;
    EXPECT_FALSE(lu.factor(a));
  }
}

}  // namespace
}  // namespace kelvora
