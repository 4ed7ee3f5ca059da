#include "sim/controller_history.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "runtime/run_error.h"

namespace kelvora {
namespace {

const std::vector<double> kThreeSamples = {10.0, 20.0, 30.0};

TEST(HistoryAtTest, WholeIndicesFromOneToTheLengthReadTheSample) {
  EXPECT_EQ(history_at(kThreeSamples, 1, "xtc"), 10.0);
  EXPECT_EQ(history_at(kThreeSamples, 2, "xtc"), 20.0);
  EXPECT_EQ(history_at(kThreeSamples, 3, "xtc"), 30.0);
}

TEST(HistoryAtTest, AnIndexOutsideOrBetweenSamplesIsARunErrorNamingTheHistory) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double index;
    const char* message;
  } cases[] = {
      {0, "Index exceeds matrix dimensions: element 0 of \"phc\", which holds 3 samples."},
      {4, "Index exceeds matrix dimensions: element 4 of \"phc\", which holds 3 samples."},
      {-1, "Index exceeds matrix dimensions: element -1 of \"phc\", which holds 3 samples."},
      {1.5, "Index exceeds matrix dimensions: element 1.5 of \"phc\", which holds 3 samples."},
      {nan, "Index exceeds matrix dimensions: element nan of \"phc\", which holds 3 samples."},
      {inf, "Index exceeds matrix dimensions: element inf of \"phc\", which holds 3 samples."},
  };
  for (const Case& c : cases) {
    try {
      history_at(kThreeSamples, c.index, "phc");
      ADD_FAILURE() << "index " << c.index << " was read";
    } catch (const RunError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(HistoryAtTest, AnEmptyHistoryHasNoSampleToRead) {
  EXPECT_THROW(history_at({}, 1, "err"), RunError);
}

}  // namespace
}  // namespace kelvora
