// The plug-in's circle-event queues against the bucketed queue they replace: the same rows in
// the same order, and the same warnings, on many sets, ties of keys included. The growing queue
// is tried with a threshold low enough that most sets move from its heap to its ladder midway.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "plugins/trisweep/circle_queue.h"
#include "plugins/trisweep/gateway.h"
#include "plugins/trisweep/trisweep_testing.h"

namespace kelvora::trisweep::testing {
namespace {

// Points on a small integer lattice: many exact ties of keys and cocircular quadruples.
std::vector<Point> lattice_sample(PointMaker& make, std::size_t n, int side) {
  std::vector<Point> points;
  std::vector<bool> taken(static_cast<std::size_t>(side * side), false);
  while (points.size() < n) {
    const auto cell = static_cast<std::size_t>(make.unit() * side * side);
    if (taken[cell]) continue;
    taken[cell] = true;
    points.push_back({static_cast<double>(cell % side), static_cast<double>(cell / side)});
  }
  return points;
}

// Points at random angles on the unit circle: nearly every event waits in one bucket until the
// last sites come in, and the ladder spreads that bucket over finer rungs.
std::vector<Point> on_circle(PointMaker& make, std::size_t n) {
  std::vector<Point> points;
  for (std::size_t i = 0; i < n; ++i) {
    const double angle = 2.0 * M_PI * make.unit();
    points.push_back({std::cos(angle), std::sin(angle)});
  }
  return points;
}

// Three rows of integer points: the corners of every cell are cocircular, and the events of one
// row share one key exactly, too many to spread over a finer rung.
std::vector<Point> integer_rows(std::size_t n) {
  std::vector<Point> points;
  for (std::size_t i = 0; i < n; ++i) {
    points.push_back({static_cast<double>(i / 3), static_cast<double>(i % 3)});
  }
  return points;
}

TEST(TrisweepQueues, HeapLadderAndBucketsGiveTheSameRows) {
  const Caller buckets = entry(&kelvora::trisweep::triangulate<BucketQueue>);
  const std::vector<Caller> queues{
      entry(&kelvora::trisweep::triangulate<HeapQueue>),
      entry(&kelvora::trisweep::triangulate<LadderQueue>),
      entry(&kelvora::trisweep::triangulate<EarlyGrowingQueue>),
  };
  PointMaker make(424242);
  int sets = 0;
  for (int round = 0; round < 30; ++round) {
    const std::size_t n = 5 + make.engine()() % 2000;
    const std::vector<std::vector<Point>> families{
        make.uniform(n),
        make.clustered(n, 1 + round % 7),
        make.jittered_grid(3 + round % 30),
        make.nearly_cocircular(n / 10 + 3, 1e-9),
        on_circle(make, n),
        lattice_sample(make, std::min<std::size_t>(n, 400), 25),
        integer_rows(n),
    };
    for (const std::vector<Point>& points : families) {
      const Outcome bucketed = triangulate_points(points, false, buckets);
      for (std::size_t k = 0; k < queues.size(); ++k) {
        const Outcome queued = triangulate_points(points, false, queues[k]);
        ASSERT_EQ(queued.error, bucketed.error) << round << " queue " << k;
        ASSERT_EQ(queued.rows, bucketed.rows)
            << "round " << round << ", " << points.size() << " points, queue " << k;
        ASSERT_EQ(queued.warnings, bucketed.warnings) << round << " queue " << k;
      }
      ++sets;
    }
  }
  EXPECT_EQ(sets, 210);
}

}  // namespace
}  // namespace kelvora::trisweep::testing
