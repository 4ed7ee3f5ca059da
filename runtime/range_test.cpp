#include "runtime/range.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace kelvora {
namespace {

TEST(WholeSteps, CountsStepsAndForgivesRoundingJustShortOfAWholeNumber) {
  struct Case {
    double span, step;
    std::size_t steps;
  } cases[] = {
      {400, 0.2, 2000},  // 400 / 0.2 falls a rounding error short of 2000
      {0.2, 0.01, 20},  {100, 0.3, 333}, {0.125, 0.01, 12},
      {-1, 1, 0},       {0, 0.5, 0},     {1e18, 1, 1'000'000'000'000'000'000},
  };
  for (const Case& c : cases) EXPECT_EQ(whole_steps(c.span, c.step), c.steps) << c.span;
}

TEST(WholeSteps, CountsBeyondASizeAreRefusedBeforeTheyAreConverted) {
  struct Case {
    double span, step;
    std::string message;
  } cases[] = {
      {1e20, 1, "The range from 0 to 1e+20 in steps of 1 has too many steps to count."},
      {1e300, 0.2, "The range from 0 to 1e+300 in steps of 0.2 has too many steps to count."},
      {INFINITY, 1, "The range from 0 to Inf in steps of 1 has too many steps to count."},
      {1e308, 1e-10, "The range from 0 to 1e+308 in steps of 1e-10 has too many steps to count."},
  };
  for (const Case& c : cases) {
    try {
      whole_steps(c.span, c.step);
      ADD_FAILURE() << "counted " << c.span;
    } catch (const RunError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace kelvora
