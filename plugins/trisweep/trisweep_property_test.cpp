// Delaunay properties of trisweep's rows on random and structured point sets, through the
// built plug-in.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "plugins/trisweep/trisweep_testing.h"

namespace kelvora::trisweep::testing {
namespace {

// Builds named point sets from one seeded generator, triangulates each through the plug-in and
// checks the rows with is_delaunay. The name only labels failures. The sets draw on the generator
// in turn, so adding or reordering one can change the points of those after it.
struct Family {
  std::string name;
  std::vector<Point> points;
};

std::vector<Family> families() {
  PointMaker make(20240611);
  std::vector<Family> all;
  for (std::size_t n : {3, 10, 100, 1000}) {
    all.push_back({"uniform " + std::to_string(n), make.uniform(n)});
  }
  all.push_back({"clustered 600", make.clustered(600, 5)});
  all.push_back({"jittered grid 25x25", make.jittered_grid(25)});
  // This set holds 201 points, since the centre is added to the 200.
  all.push_back({"nearly cocircular 200", make.nearly_cocircular(200, 1e-6)});
  return all;
}

TEST(TrisweepProperties, DelaunayOnEveryFamily) {
  for (const Family& family : families()) {
    const Outcome outcome = triangulate_points(family.points);
    ASSERT_EQ(outcome.error, "") << family.name;
    EXPECT_EQ(outcome.result_cols, 3u) << family.name;
    EXPECT_TRUE(is_delaunay(family.points, outcome.rows)) << family.name;
    EXPECT_TRUE(outcome.warnings.empty()) << family.name;
  }
}

}  // namespace
}  // namespace kelvora::trisweep::testing
