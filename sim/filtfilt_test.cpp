#include "sim/filtfilt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "runtime/run_error.h"

namespace kelvora {
namespace {

using ::testing::DoubleNear;
using ::testing::ElementsAreArray;
using ::testing::Pointwise;

constexpr double kRounding = 1e-12;  // a few hundred roundings of values near 1

const std::vector<double> kMovingAverage5(5, 0.2);
const std::vector<double> kOne = {1.0};

std::vector<double> ramp(std::size_t n, double start, double slope) {
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = start + slope * static_cast<double>(i);
  return x;
}

std::vector<double> steps(std::size_t zeros, std::size_t ones) {
  std::vector<double> x(zeros, 0.0);
  x.resize(zeros + ones, 1.0);
  return x;
}

// The single-pass recursion y(n) = b*x(n) + 0.8*y(n-1) of a first-order low-pass, started
// at its steady state y = x(1) (unit gain), written out without any state-space form.
std::vector<double> first_order_pass(const std::vector<double>& x) {
  std::vector<double> y(x.size());
  double previous = x.front();
  for (std::size_t n = 0; n < x.size(); ++n) previous = y[n] = 0.2 * x[n] + 0.8 * previous;
  return y;
}

// A moving average of `window` samples by its definition, every window summed afresh, with
// every sample before the first taken to equal it.
std::vector<double> moving_average_pass(const std::vector<double>& x, std::size_t window) {
  std::vector<double> y(x.size());
  for (std::size_t n = 0; n < x.size(); ++n) {
    double sum = 0;
    for (std::size_t k = 0; k < window; ++k) sum += n >= k ? x[n - k] : x.front();
    y[n] = sum / static_cast<double>(window);
  }
  return y;
}

// Zero-phase filtering by hand: reflect nfact samples at each end, pass, reverse, pass,
// reverse, cut.
template <class Pass>
std::vector<double> zero_phase_by_hand(const std::vector<double>& x, std::size_t nfact, Pass pass) {
  const std::size_t len = x.size();
  std::vector<double> s;
  for (std::size_t k = nfact; k >= 1; --k) s.push_back(2 * x[0] - x[k]);
  s.insert(s.end(), x.begin(), x.end());
  for (std::size_t k = 1; k <= nfact; ++k) s.push_back(2 * x[len - 1] - x[len - 1 - k]);
  std::vector<double> forward = pass(s);
  std::vector<double> backward(forward.rbegin(), forward.rend());
  std::vector<double> twice = pass(backward);
  std::vector<double> y(twice.rbegin(), twice.rend());
  return std::vector<double>(y.begin() + nfact, y.end() - nfact);
}

struct PreservedCase {
  const char* name;
  std::vector<double> b;
  std::vector<double> a;
  std::vector<double> x;
};

TEST(FiltfiltTest, UnitGainFiltersKeepConstantsAndLines) {
  const std::vector<PreservedCase> cases = {
      {"moving average, constant", kMovingAverage5, kOne, std::vector<double>(20, 3.7)},
      {"moving average, straight line", kMovingAverage5, kOne, ramp(20, -2.0, 0.35)},
      {"first-order low-pass, constant", {0.2}, {1.0, -0.8}, std::vector<double>(15, 3.7)},
      {"moving average of 100, constant", std::vector<double>(100, 0.01), kOne,
       std::vector<double>(400, 0.0426)},
  };
  for (const PreservedCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(filtfilt(c.b, c.a, c.x), Pointwise(DoubleNear(kRounding), c.x));
  }
}

TEST(FiltfiltTest, StepIsSmoothedByTheTriangleOfBothPasses) {
  // Forward and backward moving averages of 5 weight neighbours 1,2,3,4,5,4,3,2,1 over 25.
  const std::vector<double> expected = {0,   0,    0,    0,    0, 0, 0.04, 0.12, 0.24, 0.4,
                                        0.6, 0.76, 0.88, 0.96, 1, 1, 1,    1,    1,    1};
  EXPECT_THAT(filtfilt(kMovingAverage5, kOne, steps(10, 10)),
              Pointwise(DoubleNear(kRounding), expected));
}

TEST(FiltfiltTest, RecursiveFilterMatchesDirectComputation) {
  const std::vector<double> x = {1, 4, -2, 0.5, 3, 3, 8, -1, 0, 2, 6, 5, -3, 1};
  EXPECT_THAT(filtfilt(std::vector<double>{0.2}, std::vector<double>{1.0, -0.8}, x),
              Pointwise(DoubleNear(kRounding), zero_phase_by_hand(x, 3, first_order_pass)));
}

// The excitation signals' smoother: a window of 100 over a long signal switching between
// levels, as the running sum sees it (its fresh sums and the steps between them).
TEST(FiltfiltTest, LongMovingAverageMatchesItsDefinition) {
  std::vector<double> x(2000);
  std::uint64_t bits = 12345;
  for (double& v : x) {
    bits = bits * 6364136223846793005u + 1442695040888963407u;
    v = (bits >> 63) != 0 ? 296.5 : 295.5;
  }
  const std::vector<double> expected = zero_phase_by_hand(
      x, 3 * 99, [](const std::vector<double>& s) { return moving_average_pass(s, 100); });
  EXPECT_THAT(filtfilt(std::vector<double>(100, 0.01), kOne, x),
              Pointwise(DoubleNear(1e-12 * 296), expected));
}

TEST(FiltfiltTest, DataMustBeLongerThanThreeTimesTheOrder) {
  // Five coefficients: order 4, 12 samples added at each end.
  try {
    filtfilt(kMovingAverage5, kOne, ramp(12, 0, 1));
    FAIL() << "12 samples were accepted";
  } catch (const RunError& e) {
    EXPECT_STREQ(e.what(), "Data must have length more than 3 times filter order.");
  }
  EXPECT_THAT(filtfilt(kMovingAverage5, kOne, ramp(13, 0, 1)),
              Pointwise(DoubleNear(kRounding), ramp(13, 0, 1)));
}

TEST(FiltfiltTest, SingleCoefficientIsAPureGainAppliedTwice) {
  const std::vector<double> x = {1.0, -2.0, 4.0};
  EXPECT_THAT(filtfilt(std::vector<double>{0.5}, kOne, x), ElementsAreArray({0.25, -0.5, 1.0}));
}

TEST(FiltfiltTest, EmptyInputsGiveEmptyResults) {
  const std::vector<double> none;
  const std::vector<double> x = ramp(20, 0, 1);
  EXPECT_TRUE(filtfilt(none, kOne, x).empty());
  EXPECT_TRUE(filtfilt(kMovingAverage5, none, x).empty());
  EXPECT_TRUE(filtfilt(kMovingAverage5, kOne, none).empty());
}

TEST(FiltfiltValueTest, RowsAndColumnsKeepTheirShape) {
  const Value b = Value::row(kMovingAverage5);
  const Value a = Value::scalar(1.0);
  const Value row = filtfilt(b, a, Value::row(steps(10, 10)));
  const Value column = filtfilt(b, a, Value::column(steps(10, 10)));
  EXPECT_EQ(row.rows(), 1u);
  EXPECT_EQ(row.cols(), 20u);
  EXPECT_EQ(column.rows(), 20u);
  EXPECT_EQ(column.cols(), 1u);
  EXPECT_EQ(row.elements(), column.elements());
  EXPECT_NEAR(row(7), 0.04, kRounding);
}

TEST(FiltfiltValueTest, MatrixIsFilteredColumnByColumn) {
  // Column 1 a step, column 2 a line: each comes back as if filtered alone.
  const std::vector<double> step = steps(10, 10);
  const std::vector<double> line = ramp(20, 5.0, -0.5);
  std::vector<double> elements = step;
  elements.insert(elements.end(), line.begin(), line.end());
  const Value y =
      filtfilt(Value::row(kMovingAverage5), Value::scalar(1.0), Value::matrix(20, 2, elements));
  ASSERT_EQ(y.rows(), 20u);
  ASSERT_EQ(y.cols(), 2u);
  std::vector<double> expected = filtfilt(kMovingAverage5, kOne, step);
  const std::vector<double> filtered_line = filtfilt(kMovingAverage5, kOne, line);
  expected.insert(expected.end(), filtered_line.begin(), filtered_line.end());
  EXPECT_EQ(y.elements(), expected);
  EXPECT_NEAR(y(7, 1), 0.04, kRounding);
  EXPECT_NEAR(y(20, 2), -4.5, kRounding);
}

TEST(FiltfiltValueTest, WideMatrixIsRefusedAtItsFirstColumn) {
  // 3-by-20: filtered down its columns of 3 samples, not along its rows of 20.
  const Value x = Value::matrix(3, 20, std::vector<double>(60, 1.0));
  try {
    filtfilt(Value::row(kMovingAverage5), Value::scalar(1.0), x);
    FAIL() << "a 3-by-20 matrix was accepted";
  } catch (const RunError& e) {
    EXPECT_STREQ(e.what(), "Data must have length more than 3 times filter order.");
  }
}

TEST(FiltfiltValueTest, EmptyInputGivesTheEmptyMatrix) {
  const Value b = Value::row(kMovingAverage5);
  const Value x = Value::row(ramp(20, 0, 1));
  EXPECT_EQ(filtfilt(b, Value::scalar(1.0), Value::empty()), Value::empty());
  EXPECT_EQ(filtfilt(Value::empty(), Value::scalar(1.0), x), Value::empty());
  EXPECT_EQ(filtfilt(b, Value::empty(), x), Value::empty());
}

}  // namespace
}  // namespace kelvora
