#include "runtime/fixed_lu.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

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

// Gaussian elimination with partial pivoting as a textbook writes it: rows exchanged in place
// (in b too, step by step), then forward and back substitution row by row.
template <std::size_t N>
std::array<double, N> textbook_solve(std::array<double, N * N> a, std::array<double, N> b) {
  for (std::size_t k = 0; k < N; ++k) {
    std::size_t p = k;
    for (std::size_t i = k + 1; i < N; ++i) {
      if (std::fabs(a[i * N + k]) > std::fabs(a[p * N + k])) p = i;
    }
    for (std::size_t j = 0; j < N; ++j) std::swap(a[k * N + j], a[p * N + j]);
    std::swap(b[k], b[p]);
    for (std::size_t i = k + 1; i < N; ++i) {
      const double l = a[i * N + k] * (1 / a[k * N + k]);
      a[i * N + k] = l;
      for (std::size_t j = k + 1; j < N; ++j) a[i * N + j] -= l * a[k * N + j];
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = 0; j < i; ++j) b[i] -= a[i * N + j] * b[j];
  }
  for (std::size_t i = N; i-- > 0;) {
    double sum = b[i];
    for (std::size_t j = i + 1; j < N; ++j) sum -= a[i * N + j] * b[j];
    b[i] = sum * (1 / a[i * N + i]);
  }
  return b;
}

// The batch integrator's results are reproducible to the last bit only if the factorisation
// keeps every operation of the plain algorithm: its row exchanges gathered into one
// permutation and its loops unrolled must not change a single rounding.
TEST(FixedLu, SolutionIsTheTextbookEliminationsToTheLastBit) {
  constexpr std::size_t N = 9;  // the batch integrator's size
  std::uint64_t state = 12345;
  auto next = [&state] {  // a fixed linear congruential sequence in [-1, 1)
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<double>(state >> 11) * 0x1.0p-52 - 1;
  };
  for (const double spread : {1.0, 1e3, 1e8}) {  // entry sizes over 0, 3 and 8 decades
    std::array<double, N * N> a;
    for (double& x : a) x = next() * std::pow(spread, next());
    std::array<double, N> b;
    for (double& x : b) x = next();
    FixedLu<N> lu;
    ASSERT_TRUE(lu.factor(a)) << spread;
    std::array<double, N> x = b;
    lu.solve(x);
    const std::array<double, N> expected = textbook_solve<N>(a, b);
    for (std::size_t i = 0; i < N; ++i) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(x[i]), std::bit_cast<std::uint64_t>(expected[i]))
          << "spread " << spread << ", element " << i << ": " << x[i] << " vs " << expected[i];
    }
  }
}

}  // namespace
}  // namespace kelvora
