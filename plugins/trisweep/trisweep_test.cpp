// trisweep's contract through its real entry point: the built plug-in loaded by the host.
// Rows, their order, shapes, the messages and the single warning.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "plugins/trisweep/gateway.h"
#include "plugins/trisweep/geometry.h"
#include "plugins/trisweep/pools.h"
#include "plugins/trisweep/triangle_store.h"
#include "plugins/trisweep/trisweep_testing.h"

namespace kelvora::trisweep::testing {
namespace {

using ::testing::ElementsAre;

// Calls the loaded plug-in in process and compares each Outcome with what is expected. Most tests
// pass their points through triangulate_points, then compare with a fixed table or with another
// call on the same points scaled, shuffled or run alone. Tests of argument shapes and refusals
// build the arrays themselves and use call directly. The pool test skips the plug-in: it invokes
// an entry function linked into the test, which leaves its observations in file-level variables.
std::vector<Point> points_of(const std::vector<double>& xs, const std::vector<double>& ys) {
  std::vector<Point> points;
  for (std::size_t i = 0; i < xs.size(); ++i) points.push_back({xs[i], ys[i]});
  return points;
}

TEST(Trisweep, ExamplesGiveTheirRowsInSweepOrder) {
  struct Case {
    std::string name;
    std::vector<double> x, y;
    // Entries count points from 1 and are compared in order, so {3, 2, 1} would not match {2, 1,
    // 3}, though both name the same clockwise triangle.
    std::vector<Row> rows;
    // A warning does not rule out rows: the last case expects one warning beside three triangles.
    std::size_t warnings;
  } cases[] = {
      {"three points", {0, 1, 0.3}, {0, 0.2, 1}, {{3, 2, 1}}, 0},
      {"four in convex position", {0, 2, 2.2, 0.1}, {0, 0.1, 2, 1.8}, {{4, 2, 1}, {4, 3, 2}}, 0},
      {"one inside a triangle", {0, 4, 1, 1.5}, {0, 0, 3, 1}, {{4, 2, 1}, {1, 3, 4}, {3, 2, 4}}, 0},
      {"four on a line and one above",
       {0, 1, 2, 3, 1.5},
       {0, 0, 0, 0, 2},
       {{5, 3, 2}, {1, 5, 2}, {5, 4, 3}},
       1},
  };
  for (const Case& c : cases) {
    const Outcome outcome = triangulate_points(points_of(c.x, c.y));
    EXPECT_EQ(outcome.error, "") << c.name;
    EXPECT_EQ(outcome.result_cols, 3u) << c.name;
    EXPECT_EQ(outcome.rows, c.rows) << c.name;
    EXPECT_EQ(outcome.warnings.size(), c.warnings) << c.name;
  }
}

TEST(Trisweep, ElementsAreReadInStorageOrderWhateverTheShapes) {
  const std::vector<double> xs{0, 2, 2.2, 0.1}, ys{0, 0.1, 2, 1.8};
  mex::ArrayPtr row = mex::make_double(1, 4, xs), col = mex::make_double(4, 1, ys);
  // Storage runs down the columns, so the square holds 0, 0.1 in its first column and 2, 1.8 in
  // its second. Element k still pairs with xs[k], and only the element counts have to agree.
  mex::ArrayPtr square = mex::make_double(2, 2, ys);
  for (const auto& inputs : {std::vector<const mxArray*>{row.get(), col.get()},
                             std::vector<const mxArray*>{row.get(), square.get()}}) {
    const Outcome outcome = call(plugin(), 1, inputs);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.rows, (std::vector<Row>{{4, 2, 1}, {4, 3, 2}}));
  }
}

TEST(Trisweep, FewerThanThreePointsGiveZeroByThree) {
  for (std::size_t n : {0, 1, 2}) {
    const std::vector<double> xs{0.5, 3.0}, ys{1.0, -2.0};
    // For n = 0 both arrays are 0-by-0; for n = 2 X is 1-by-2 and Y is 2-by-1, so the shapes
    // differ while the counts agree.
    mex::ArrayPtr x = mex::make_double(n == 0 ? 0 : 1, n, std::span(xs).first(n));
    mex::ArrayPtr y = mex::make_double(n, n == 0 ? 0 : 1, std::span(ys).first(n));
    const Outcome outcome = call(plugin(), 1, {x.get(), y.get()});
    EXPECT_EQ(outcome.error, "") << n;
    EXPECT_EQ(outcome.result_rows, 0u) << n;
    EXPECT_EQ(outcome.result_cols, 3u) << n;
    // Two points always lie on one line, yet the collinear warning must stay away.
    EXPECT_TRUE(outcome.warnings.empty()) << n;
  }
}

TEST(Trisweep, CollinearPointsGiveNoRowAndOneWarning) {
  struct Case {
    std::string name;
    std::vector<double> x, y;
  } cases[] = {
      {"horizontal", {0, 1, 2, 3}, {0, 0, 0, 0}},
      {"vertical", {5, 5, 5, 5, 5}, {0, 1, 2, 3, 4}},
      {"diagonal", {3, 1, 2, 0}, {3, 1, 2, 0}},
      {"three", {0, 1, 2}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    const Outcome outcome = triangulate_points(points_of(c.x, c.y));
    EXPECT_EQ(outcome.error, "") << c.name;
    EXPECT_EQ(outcome.result_rows, 0u) << c.name;
    EXPECT_EQ(outcome.result_cols, 3u) << c.name;
    // Exactly one warning is allowed, however many collinear points the sweep passes.
    EXPECT_THAT(outcome.warnings, ElementsAre(kCollinearWarning)) << c.name;
  }
}

TEST(Trisweep, TheWarningIsIssuedAgainByTheNextCall) {
  const std::vector<Point> line{{0, 0}, {1, 0}, {2, 0}};
  // The plug-in stays loaded between calls, so a flag kept inside it to warn only once would make
  // the second count zero.
  EXPECT_EQ(triangulate_points(line).warnings.size(), 1u);
  EXPECT_EQ(triangulate_points(line).warnings.size(), 1u);
}

TEST(Trisweep, NoOutputRequestedStillLeavesTheResult) {
  mex::ArrayPtr x = column({0, 1, 0.3}), y = column({0, 0.2, 1});
  // With nlhs = 0 the call must still return one array: call reads outputs.at(0), which throws on
  // an empty vector.
  EXPECT_EQ(call(plugin(), 0, {x.get(), y.get()}).rows, (std::vector<Row>{{3, 2, 1}}));
}

// Some cases break two rules at once, and the expected message then fixes which check comes first:
// input count, output count, sizes, then the flag.
TEST(Trisweep, BadArgumentsAreRefusedInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  mex::ArrayPtr x3 = column({0, 1, 0.3}), y3 = column({0, 0.2, 1}), y2 = column({0, 1});
  mex::ArrayPtr sorted = mex::make_text("sorted");
  struct Case {
    std::string name;
    int nlhs;
    std::vector<mex::ArrayPtr> owned;  // extra inputs made for the case
    std::vector<int> inputs;           // indices: 0 x3, 1 y3, 2 y2, 3 "sorted", 4.. owned
    std::string message;
  };
  std::vector<Case> cases;
  auto add = [&cases](std::string name, int nlhs, std::vector<int> inputs, std::string message,
                      std::vector<mex::ArrayPtr> owned = {}) {
    cases.push_back({std::move(name), nlhs, std::move(owned), std::move(inputs), message});
  };
  add("no input", 1, {}, kWrongInputCount);
  add("one input", 1, {0}, kWrongInputCount);
  add("four inputs", 1, {0, 1, 3, 3}, kWrongInputCount);
  add("input count before output count", 2, {0}, kWrongInputCount);
  // X has three elements and Y two, but the second requested output is reported first.
  add("two outputs before sizes", 2, {0, 2}, kTooManyOutputs);
  add("element counts differ", 1, {0, 2}, kSizeMismatch);
  add("sizes before the flag", 1, {0, 2, 0}, kSizeMismatch);
  // The flag must match in case and in length: "sorte" and "sortedsorted" would pass a comparison
  // that stopped at the shorter or the expected length.
  for (const char* flag : {"Sorted", "SORTED", "sorte", "", "sorted ", "sortedsorted"}) {
    std::vector<mex::ArrayPtr> owned;
    owned.push_back(mex::make_text(flag));
    add(std::string("flag '") + flag + "'", 1, {0, 1, 4}, kBadSortedFlag, std::move(owned));
  }
  add("flag a number", 1, {0, 1, 0}, kBadSortedFlag);
  {
    std::vector<mex::ArrayPtr> owned;
    // The bytes are the character codes of the right word, but the array is of class uint8, not
    // char, so it is refused.
    owned.push_back(mex::make_uint8(1, 6, std::vector<std::uint8_t>{'s', 'o', 'r', 't', 'e', 'd'}));
    add("flag as bytes", 1, {0, 1, 4}, kBadSortedFlag, std::move(owned));
  }
  {
    std::vector<mex::ArrayPtr> owned;
    owned.push_back(mex::make_text("abc"));
    add("X of characters", 1, {4, 1}, kNotDouble, std::move(owned));
  }
  {
    std::vector<mex::ArrayPtr> owned;
    owned.push_back(mex::make_uint8(3, 1, std::vector<std::uint8_t>{1, 2, 3}));
    add("Y of bytes", 1, {0, 4, 3}, kNotDouble, std::move(owned));
  }
  {
    // Eight elements each, but only one value stored behind each array's data.
    std::vector<mex::ArrayPtr> owned;
    owned.push_back(mex::make_sparse(1, 8, std::vector<double>{0, 0, 0, 0, 0, 0, 0, 1}));
    owned.push_back(mex::make_sparse(1, 8, std::vector<double>{0, 0, 0, 0, 0, 0, 1, 0}));
    add("X and Y sparse", 1, {4, 5}, kSparse, std::move(owned));
  }
  {
    std::vector<mex::ArrayPtr> owned;
    owned.push_back(mex::make_sparse(3, 1, std::vector<double>{0, 0.2, 1}));
    add("Y sparse", 1, {0, 4}, kSparse, std::move(owned));
  }
  {
    std::vector<mex::ArrayPtr> owned;
    owned.push_back(mex::make_sparse(3, 1, std::vector<double>{0, 1, 0.3}));
    add("X sparse, sorted", 1, {4, 1, 3}, kSparse, std::move(owned));
  }
  for (double bad : {nan, inf, -inf}) {
    // Index 4 is looked up only when the cases run, so the array it names can be added to the case
    // just after this call.
    add("non-finite in X", 1, {4, 1}, kNotFinite);
    cases.back().owned.push_back(column({0, bad, 0.3}));
    add("non-finite in Y", 1, {0, 4}, kNotFinite);
    cases.back().owned.push_back(column({0, 0.2, bad}));
  }
  for (const Case& c : cases) {
    std::vector<const mxArray*> inputs;
    for (int i : c.inputs) {
      // Indices below 4 pick a shared array and the rest count into owned, so 5 is owned[1]. at()
      // throws if a case names an array it never added.
      const mxArray* fixed[] = {x3.get(), y3.get(), y2.get(), sorted.get()};
      inputs.push_back(i < 4 ? fixed[i] : c.owned.at(i - 4).get());
    }
    const Outcome outcome = call(plugin(), c.nlhs, inputs);
    EXPECT_EQ(outcome.error, c.message) << c.name;
  }
}

std::vector<Point> scaled(std::vector<Point> points, double factor) {
  for (Point& p : points) p = {p.x * factor, p.y * factor};
  return points;
}

TEST(Trisweep, ScaledPointsGiveTheUnscaledRows) {
  // A uniform scale changes no Delaunay triangle, however near the ends of the double range
  // it takes the points.
  PointMaker make(5);
  const std::vector<Point> sets[] = {
      make.uniform(100), make.jittered_grid(8), {{0, 0}, {1, 0.2}, {0.3, 1}}};
  // Plain squares would fail at both ends: 1e-300 squared underflows to zero, and 1e155 squared is
  // 1e310, above the largest double of about 1.8e308.
  const double factors[] = {1e-300, 1e-160, 1e-100, 1e100, 1e155, 1e160, 1e300};
  for (const std::vector<Point>& points : sets) {
    const Outcome unscaled = triangulate_points(points);
    ASSERT_EQ(unscaled.error, "");
    // Without this, two empty results would count as agreement.
    ASSERT_FALSE(unscaled.rows.empty());
    for (double factor : factors) {
      const Outcome outcome = triangulate_points(scaled(points, factor));
      EXPECT_EQ(outcome.error, "") << factor;
      EXPECT_EQ(outcome.rows, unscaled.rows) << factor;
      EXPECT_EQ(outcome.warnings, unscaled.warnings) << factor;
    }
  }
}

TEST(Trisweep, PowerOfTwoMultiplesGiveTheSameRowsAsTheSweepSeesTheSamePoints) {
  // Nearly cocircular points are where rounding decides a row: the rows still agree, since a
  // power of two moves every coordinate to the same scaled value.
  PointMaker make(31);
  const std::vector<Point> points = make.nearly_cocircular(300, 1e-12);
  const Outcome unscaled = triangulate_points(points);
  ASSERT_EQ(unscaled.error, "");
  // A power of two changes only the exponent while the result stays in the normal range, so
  // scaling adds no rounding, unlike a factor such as 1e100. At 1000 the factor is about 1e301,
  // still finite for points near the unit circle.
  for (int exponent : {-1000, -600, -1, 1, 600, 1000}) {
    const Outcome outcome = triangulate_points(scaled(points, std::ldexp(1.0, exponent)));
    EXPECT_EQ(outcome.error, "") << exponent;
    EXPECT_EQ(outcome.rows, unscaled.rows) << exponent;
    EXPECT_EQ(outcome.warnings, unscaled.warnings) << exponent;
  }
}

TEST(Trisweep, MagnitudesSpanningTooWideARangeAreRefused) {
  const double tiny = std::numeric_limits<double>::denorm_min();
  // What counts is the ratio of the largest to the smallest nonzero magnitude. A ratio of 1e300 is
  // refused and 1e270 accepted; zeros are left out, and subnormal values alone pass because their
  // ratio here is only 3.
  struct Case {
    std::string name;
    std::vector<Point> points;
    std::string error;
  } cases[] = {
      {"1e-300 beside 1e300", {{1e-300, 1e-300}, {2e-300, 0}, {1e300, 1e300}}, kMagnitudeSpan},
      {"a thin triangle 1e300 long", {{0, 0}, {1e300, 0}, {0, 1}}, kMagnitudeSpan},
      {"a subnormal beside 1", {{tiny, 0}, {1, 0}, {0, 1}}, kMagnitudeSpan},
      {"1e-270 beside 1", {{1e-270, 0}, {1, 0}, {0, 1}}, ""},
      {"all subnormal", {{tiny, 0}, {0, 2 * tiny}, {3 * tiny, 3 * tiny}}, ""},
      {"zeros beside 1e300", {{0, 0}, {1e300, 0}, {0, 1e300}}, ""},
  };
  for (const Case& c : cases) {
    const Outcome outcome = triangulate_points(c.points);
    EXPECT_EQ(outcome.error, c.error) << c.name;
    if (c.error.empty()) {
      // Three points off one line give exactly one triangle.
      EXPECT_EQ(outcome.rows.size(), 1u) << c.name;
    }
  }
}

TEST(Trisweep, RepeatedPointsAreRefusedWhereverTheyStand) {
  const std::vector<Point> base{{0, 0}, {1, 0.2}, {0.3, 1}, {2, 2}, {-1, 0.5}, {0.7, -0.4}};
  struct Case {
    std::string name;
    std::size_t copy_of;
    std::size_t insert_at;
  } cases[] = {{"next to it", 2, 3}, {"far apart", 0, 6}, {"first and last", 5, 0}};
  for (const Case& c : cases) {
    std::vector<Point> points = base;
    // The position is counted in base, which has six points: 6 appends the copy, and 0 puts a copy
    // of the last point first, so the equal pair stands at both ends of seven.
    points.insert(points.begin() + static_cast<long>(c.insert_at), base[c.copy_of]);
    EXPECT_EQ(triangulate_points(points).error, kDuplicatePoint) << c.name;
  }
  // The two zeros differ in their bits but compare equal, so the points are the same.
  EXPECT_EQ(triangulate_points({{0.0, 1.0}, {1, 1}, {-0.0, 1.0}}).error, kDuplicatePoint)
      << "signed zero";
  EXPECT_EQ(triangulate_points({{0, 0}, {1, 0.5}, {1, 0.5}}, true).error, kDuplicatePoint)
      << "sorted";
}

// A lattice with negative coordinates, long runs of equal y, and zeros of both signs in the
// bottom row, where the sweep starts.
std::vector<Point> signed_lattice() {
  std::vector<Point> points;
  for (int i = -6; i <= 6; ++i) {
    for (int j = 0; j <= 8; ++j) {
      const double x = i == 0 && j % 2 != 0 ? -0.0 : i;
      // The remainder of a negative odd number is -1 in C++, so the test is for nonzero, not for
      // 1. Columns -5, -3, -1, 1, 3 and 5 get the negative zero.
      const double y = j == 0 && i % 2 != 0 ? -0.0 : j;
      // Rows shift by 0, 0.01 and 0.02 in turn, so each cell is a slanted parallelogram and its
      // four corners do not share a circle.
      points.push_back({x + 0.01 * (j % 3), y});
    }
  }
  return points;
}

// Rows of many more points of equal y than a sort bucket is sorted by insertion: 40 rows of 60.
std::vector<Point> wide_rows() {
  std::vector<Point> points;
  for (int j = 0; j < 40; ++j) {
    // Odd rows move by a quarter of the spacing, which keeps the corners of a cell off a common
    // circle.
    for (int i = 0; i < 60; ++i) points.push_back({i + 0.25 * (j % 2), 0.5 * j});
  }
  return points;
}

TEST(Trisweep, SortingMatchesPointsGivenInSweepOrder) {
  // Shuffled points give the rows of the same points given sorted with "sorted", renumbered.
  PointMaker make(7);
  std::vector<Point> shifted = make.uniform(300);
  for (Point& p : shifted) p = {p.x - 0.5, p.y - 0.5};
  // A y range wider than the largest double: the sort's buckets cannot divide it.
  std::vector<Point> whole_range = make.uniform(300);
  // Values near both ends, -1.7e308 and 1.7e308, are about 3.4e308 apart, so subtracting them
  // overflows to infinity.
  for (Point& p : whole_range) p = {(2 * p.x - 1) * 1.7e308, (2 * p.y - 1) * 1.7e308};
  const std::vector<Point> sets[] = {shifted,          make.jittered_grid(12),
                                     signed_lattice(), whole_range,
                                     wide_rows(),      make.clustered(2000, 3)};
  for (std::vector<Point> sorted : sets) {
    // Sweep order is ascending y, then ascending x among equal y; this is what the "sorted" flag
    // declares.
    std::sort(sorted.begin(), sorted.end(),
              [](Point p, Point q) { return p.y < q.y || (p.y == q.y && p.x < q.x); });
    std::vector<int> position(sorted.size());
    for (std::size_t i = 0; i < position.size(); ++i) position[i] = static_cast<int>(i);
    std::shuffle(position.begin(), position.end(), make.engine());
    std::vector<Point> shuffled;
    for (int k : position) shuffled.push_back(sorted[k]);

    const Outcome plain = triangulate_points(shuffled);
    const Outcome flagged = triangulate_points(sorted, true);
    ASSERT_EQ(plain.error, "");
    EXPECT_FALSE(plain.rows.empty());
    std::vector<Row> renumbered;
    for (const Row& row : plain.rows) {
      // Entry r names shuffled[r - 1], which is sorted[position[r - 1]]. If position starts {2, 0,
      // 1}, entry 1 becomes 3, entry 2 becomes 1 and entry 3 becomes 2.
      renumbered.push_back(
          {position[row[0] - 1] + 1, position[row[1] - 1] + 1, position[row[2] - 1] + 1});
    }
    EXPECT_EQ(renumbered, flagged.rows);
    EXPECT_EQ(plain.warnings, flagged.warnings);
  }
}

struct SixtyFourBytes {
  double fields[8];
};

// What a pool hands out, watched from inside a call: a record, whether it still held the mark
// the test leaves in every record it takes (read only from a released record: a fresh one holds
// whatever its memory held), and how many blocks the host had handed out by then.
struct PoolStep {
  SixtyFourBytes* record;
  bool marked;
  std::size_t blocks;
};
constexpr double kPoolMark = 1.0;
// The entry point is a plain function and cannot capture anything, so the test shares these two
// variables with it. The pointer must be set before the call.
mex::CallMemory* watched_memory = nullptr;
std::vector<PoolStep> pool_steps;

void take_from_a_pool(int, mxArray*[], int, const mxArray*[]) {
  RecordPool<SixtyFourBytes> pool = make_pool<SixtyFourBytes>(4);
  auto take = [&pool](bool released) {
    SixtyFourBytes* r = pool_take(pool);
    const bool marked = released && r->fields[3] == kPoolMark;
    // The mark sits in the fourth double, clear of the first eight bytes, which do not survive a
    // release.
    r->fields[3] = kPoolMark;
    pool_steps.push_back({r, marked, watched_memory->blocks_handed_out()});
  };
  // Thirteen records use up the blocks of 4 and 8 and open the third with one record.
  for (int i = 0; i < 13; ++i) take(false);
  // This record lies inside the second block while the third still has 15 unused ones, so getting
  // it back shows that released records are preferred.
  pool_give(pool, pool_steps[6].record);
  take(true);
}

TEST(Trisweep, PoolsHandOutReleasedRecordsFirstThenBlocksTwiceAsLarge) {
  mex::CallMemory memory;
  watched_memory = &memory;
  mex::CallOptions options;
  options.memory = &memory;
  mex::invoke(&take_from_a_pool, 0, {}, options);
  // The checks below index up to 13, so a wrong count must stop the test here.
  ASSERT_EQ(pool_steps.size(), 14u);
  // Blocks of 4, then 8, then 16 records: the 5th and the 13th record start a new block.
  for (std::size_t i = 0; i < 13; ++i) {
    EXPECT_EQ(pool_steps[i].blocks, i < 4 ? 1u : i < 12 ? 2u : 3u) << "record " << i;
  }
  // Starting at 5 leaves out the step from record 3 to record 4, which crosses into another block
  // where addresses need not follow on.
  for (std::size_t i = 5; i < 12; ++i)
    EXPECT_EQ(pool_steps[i].record - pool_steps[i - 1].record, 1);
  // The record released last comes back first, as it was left but for its first eight bytes.
  EXPECT_EQ(pool_steps[13].record, pool_steps[6].record);
  EXPECT_TRUE(pool_steps[13].marked);
  EXPECT_EQ(pool_steps[13].blocks, 3u);
}

TEST(Trisweep, CallsRunningAtTheSameTimeKeepToThemselves) {
  // All state lives in the call, so calls from several threads give the rows they give alone.
  PointMaker make(23);
  std::vector<std::vector<Point>> sets;
  std::vector<Outcome> alone;
  for (int k = 0; k < 4; ++k) {
    sets.push_back(k % 2 == 0 ? make.uniform(3000) : make.jittered_grid(50));
    alone.push_back(triangulate_points(sets.back()));
  }
  std::vector<Outcome> together(sets.size());
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < sets.size(); ++k) {
    // Each thread writes its own element of a vector sized beforehand, so nothing is reallocated
    // or shared. k is captured by value because the loop changes it while threads run.
    threads.emplace_back([&, k] { together[k] = triangulate_points(sets[k]); });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t k = 0; k < sets.size(); ++k) {
    // A failed call leaves no rows, so two failures would otherwise compare equal.
    EXPECT_FALSE(alone[k].rows.empty());
    EXPECT_EQ(together[k].rows, alone[k].rows) << k;
  }
}

TEST(Trisweep, UnsortedPointsDeclaredSortedStayWithinTheCall) {
  // The order is trusted, so the rows may be wrong; the call must still end normally or with
  // the store error, and every entry must name a point.
  PointMaker make(11);
  for (int round = 0; round < 20; ++round) {
    std::vector<Point> points = round % 2 == 0 ? make.uniform(200) : make.jittered_grid(10);
    // Odd rounds use the grid, so this reverses every second grid: rounds 1, 5, 9, 13 and 17.
    if (round % 4 == 1) std::reverse(points.begin(), points.end());
    const Outcome outcome = triangulate_points(points, true);
    if (!outcome.error.empty()) {
      EXPECT_EQ(outcome.error, kStoreFullError) << round;
    }
    // After an error there are no rows and the loop does nothing.
    for (const Row& row : outcome.rows) {
      for (int index : row) {
        ASSERT_GE(index, 1) << round;
        ASSERT_LE(index, static_cast<int>(points.size())) << round;
      }
    }
  }
}

}  // namespace
}  // namespace kelvora::trisweep::testing
