#pragma once
// Test support: calling trisweep through the host, point sets, and the geometric checks a
// Delaunay triangulation must pass.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/mex/mex_host.h"

namespace kelvora::trisweep::testing {

struct Point {
  double x;
  double y;
};
using Row = std::array<int, 3>;

inline std::string bin_dir() {
  const char* bin = std::getenv("KELVORA_BIN");
  return bin != nullptr ? bin : KELVORA_BIN_DIR;
}

// Something that runs one call: the loaded plug-in, or an entry point linked into the test.
using Caller = std::function<std::vector<mex::ArrayPtr>(
    int nlhs, std::span<const mxArray* const> inputs, const mex::CallOptions& options)>;

// The built plug-in bin/trisweep.mex, loaded once.
inline Caller plugin() {
  static const mex::Plugin loaded = mex::Plugin::load(bin_dir() + "/trisweep.mex");
  return [](int nlhs, std::span<const mxArray* const> inputs, const mex::CallOptions& options) {
    return loaded.call(nlhs, inputs, options);
  };
}

inline Caller entry(mex::MexEntry function) {
  return [function](int nlhs, std::span<const mxArray* const> inputs,
                    const mex::CallOptions& options) {
    return mex::invoke(function, nlhs, inputs, options);
  };
}

// What one call gave: the result's shape and rows, the warnings, or the error message.
struct Outcome {
  std::size_t result_rows = 0;
  std::size_t result_cols = 0;
  std::vector<Row> rows;
  std::vector<std::string> warnings;
  std::string error;
};

inline Outcome call(const Caller& caller, int nlhs, const std::vector<const mxArray*>& inputs) {
  Outcome outcome;
  mex::CallOptions options;
  options.warn = [&outcome](std::string_view text) { outcome.warnings.emplace_back(text); };
  try {
    auto outputs = caller(nlhs, inputs, options);
    const mxArray& result = *outputs.at(0);
    outcome.result_rows = mex::rows_of(result);
    outcome.result_cols = mex::cols_of(result);
    std::span<const double> values = mex::doubles_of(result);
    for (std::size_t r = 0; r < outcome.result_rows; ++r) {
      Row row{};
      for (std::size_t c = 0; c < 3 && c < outcome.result_cols; ++c) {
        row[c] = static_cast<int>(values[r + c * outcome.result_rows]);
      }
      outcome.rows.push_back(row);
    }
  } catch (const mex::CallError& e) {
    outcome.error = e.what();
  }
  return outcome;
}

// X and Y as n-by-1 columns.
inline mex::ArrayPtr column(const std::vector<double>& values) {
  return mex::make_double(values.size(), 1, values);
}

inline Outcome triangulate_points(const std::vector<Point>& points, bool sorted_flag = false,
                                  const Caller& caller = plugin()) {
  std::vector<double> xs, ys;
  for (const Point& p : points) {
    xs.push_back(p.x);
    ys.push_back(p.y);
  }
  mex::ArrayPtr x = column(xs), y = column(ys), flag = mex::make_text("sorted");
  std::vector<const mxArray*> inputs{x.get(), y.get()};
  if (sorted_flag) inputs.push_back(flag.get());
  return call(caller, 1, inputs);
}

// Twice the signed area of (a, b, c): negative when clockwise with y pointing up.
inline double orientation(Point a, Point b, Point c) {
  return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

// Whether d lies inside the circle through the clockwise triangle (a, b, c) by more than
// rounding can explain: the determinant must exceed 1e-10 of the sum of its terms' sizes.
inline bool strictly_inside_circle(Point a, Point b, Point c, Point d) {
  const double adx = a.x - d.x, ady = a.y - d.y;
  const double bdx = b.x - d.x, bdy = b.y - d.y;
  const double cdx = c.x - d.x, cdy = c.y - d.y;
  const double alift = adx * adx + ady * ady;
  const double blift = bdx * bdx + bdy * bdy;
  const double clift = cdx * cdx + cdy * cdy;
  const double det = alift * (bdx * cdy - cdx * bdy) + blift * (cdx * ady - adx * cdy) +
                     clift * (adx * bdy - bdx * ady);
  const double size = alift * (std::fabs(bdx * cdy) + std::fabs(cdx * bdy)) +
                      blift * (std::fabs(cdx * ady) + std::fabs(adx * cdy)) +
                      clift * (std::fabs(adx * bdy) + std::fabs(bdx * ady));
  constexpr double kRelativeTolerance = 1e-10;
  return -det > kRelativeTolerance * size;  // clockwise: inside means a negative determinant
}

// Points strictly on the convex hull (corners only).
inline std::size_t hull_size(std::vector<Point> points) {
  std::sort(points.begin(), points.end(),
            [](Point p, Point q) { return p.x < q.x || (p.x == q.x && p.y < q.y); });
  std::vector<Point> hull(2 * points.size());
  std::size_t k = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    while (k >= 2 && orientation(hull[k - 2], hull[k - 1], points[i]) <= 0) --k;
    hull[k++] = points[i];
  }
  for (std::size_t i = points.size() - 1, lower = k + 1; i-- > 0;) {
    while (k >= lower && orientation(hull[k - 2], hull[k - 1], points[i]) <= 0) --k;
    hull[k++] = points[i];
  }
  return k - 1;
}

// The top of the circle through the triangle: where the sweep meets it last.
inline double circle_top(Point a, Point b, Point c) {
  const double bx = b.x - a.x, by = b.y - a.y, cx = c.x - a.x, cy = c.y - a.y;
  const double d = 2.0 * (bx * cy - by * cx);
  const double ux = (cy * (bx * bx + by * by) - by * (cx * cx + cy * cy)) / d;
  const double uy = (bx * (cx * cx + cy * cy) - cx * (bx * bx + by * by)) / d;
  return a.y + uy + std::hypot(ux, uy);
}

// Every check of a Delaunay triangulation of points in general position: entries are
// positions 1..n, rows are clockwise, no point lies inside a row's circle, every point is
// used, there are 2n - 2 - h rows, and rows come in the order the sweep meets their circles.
inline ::testing::AssertionResult is_delaunay(const std::vector<Point>& points,
                                              const std::vector<Row>& rows) {
  const int n = static_cast<int>(points.size());
  std::vector<bool> used(points.size(), false);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    for (int index : rows[k]) {
      if (index < 1 || index > n) {
        return ::testing::AssertionFailure() << "row " << k << " has entry " << index;
      }
      used[index - 1] = true;
    }
    const Point a = points[rows[k][0] - 1], b = points[rows[k][1] - 1], c = points[rows[k][2] - 1];
    if (!(orientation(a, b, c) < 0)) {
      return ::testing::AssertionFailure() << "row " << k << " is not clockwise";
    }
    for (int i = 0; i < n; ++i) {
      if (strictly_inside_circle(a, b, c, points[i])) {
        return ::testing::AssertionFailure() << "point " << i + 1 << " inside row " << k;
      }
    }
  }
  for (std::size_t k = 1; k < rows.size(); ++k) {
    // The sweep meets circles in order of their tops; rounding of the two ways of computing
    // a top stays far below this tolerance for the well-spread sets tested here.
    constexpr double kTopTolerance = 1e-9;
    const double previous = circle_top(points[rows[k - 1][0] - 1], points[rows[k - 1][1] - 1],
                                       points[rows[k - 1][2] - 1]);
    const double top =
        circle_top(points[rows[k][0] - 1], points[rows[k][1] - 1], points[rows[k][2] - 1]);
    if (top < previous - kTopTolerance * (1.0 + std::fabs(previous))) {
      return ::testing::AssertionFailure() << "row " << k << " meets its circle too early";
    }
  }
  if (std::find(used.begin(), used.end(), false) != used.end()) {
    return ::testing::AssertionFailure() << "a point is in no row";
  }
  const std::size_t expected = 2 * points.size() - 2 - hull_size(points);
  if (rows.size() != expected) {
    return ::testing::AssertionFailure() << rows.size() << " rows, expected " << expected;
  }
  return ::testing::AssertionSuccess();
}

// Deterministic point sets.
class PointMaker {
 public:
  explicit PointMaker(std::uint64_t seed) : rng_(seed) {}

  // A uniform number in [0, 1) from 53 random bits (the same on every standard library).
  double unit() { return static_cast<double>(rng_() >> 11) * 0x1.0p-53; }

  std::vector<Point> uniform(std::size_t n) {
    std::vector<Point> points(n);
    for (Point& p : points) p = {unit(), unit()};
    return points;
  }

  // Tight clusters (radius 1e-3) around a few random centres.
  std::vector<Point> clustered(std::size_t n, std::size_t clusters) {
    std::vector<Point> centres = uniform(clusters);
    std::vector<Point> points(n);
    for (std::size_t i = 0; i < n; ++i) {
      const Point c = centres[i % clusters];
      points[i] = {c.x + 1e-3 * (unit() - 0.5), c.y + 1e-3 * (unit() - 0.5)};
    }
    return points;
  }

  // A side-by-side grid with each point moved by up to 1e-3 of the spacing.
  std::vector<Point> jittered_grid(std::size_t side) {
    std::vector<Point> points;
    for (std::size_t i = 0; i < side; ++i) {
      for (std::size_t j = 0; j < side; ++j) {
        points.push_back({static_cast<double>(i) + 1e-3 * (unit() - 0.5),
                          static_cast<double>(j) + 1e-3 * (unit() - 0.5)});
      }
    }
    return points;
  }

  // Points on the unit circle, each moved radially by up to `spread`, plus the centre.
  std::vector<Point> nearly_cocircular(std::size_t n, double spread) {
    std::vector<Point> points{{0.0, 0.0}};
    for (std::size_t i = 0; i < n; ++i) {
      const double angle = 2.0 * M_PI * unit();
      const double radius = 1.0 + spread * (unit() - 0.5);
      points.push_back({radius * std::cos(angle), radius * std::sin(angle)});
    }
    return points;
  }

  std::mt19937_64& engine() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

}  // namespace kelvora::trisweep::testing
