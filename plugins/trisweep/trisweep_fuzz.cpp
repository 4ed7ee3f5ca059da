// Arbitrary point sets through trisweep's entry point under the host library: duplicates,
// collinear runs, tiny and huge magnitudes, and "sorted" declared for points in any order.
// Every call must end normally or with one of the plug-in's messages, every row must name
// points of the input, when the points really are in sweep order the plug-in's queues (heap,
// then ladder) and the bucketed queue must give the same rows, and the same points multiplied
// by a power of two must give the same outcome.
//
// Input layout: one control byte, then the points.
//   bits 0-1  coordinates: 0 raw doubles (16 bytes a point), 1 small integers (2 bytes a
//             point, dense duplicates and collinear runs), 2 small integers times 1e-300,
//             3 small integers times 1e300
//   bit 2     pass "sorted"
//   bit 3     put the points in sweep order first
//   bit 4     also call with the small integers multiplied by 2^900 or 2^-900
//   bit 5     the direction of that multiple where both keep the coordinates normal

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plugins/mex/mex_host.h"
#include "plugins/trisweep/circle_queue.h"
#include "plugins/trisweep/gateway.h"
#include "plugins/trisweep/triangle_store.h"

namespace {

using kelvora::mex::ArrayPtr;
using kelvora::trisweep::BucketQueue;
using kelvora::trisweep::EarlyGrowingQueue;
using kelvora::trisweep::triangulate;

struct Points {
  std::vector<double> x;
  std::vector<double> y;
};

Points decode(const std::uint8_t* data, std::size_t size, int mode) {
  Points points;
  if (mode == 0) {
    for (std::size_t at = 0; at + 16 <= size; at += 16) {
      double x, y;
      std::memcpy(&x, data + at, 8);
      std::memcpy(&y, data + at + 8, 8);
      points.x.push_back(x);
      points.y.push_back(y);
    }
    return points;
  }
  const double scale = mode == 1 ? 1.0 : mode == 2 ? 1e-300 : 1e300;
  for (std::size_t at = 0; at + 2 <= size; at += 2) {
    points.x.push_back(static_cast<std::int8_t>(data[at]) * scale);
    points.y.push_back(static_cast<std::int8_t>(data[at + 1]) * scale);
  }
  return points;
}

void put_in_sweep_order(Points& points) {
  std::vector<std::size_t> order(points.x.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&points](std::size_t a, std::size_t b) {
    return points.y[a] < points.y[b] || (points.y[a] == points.y[b] && points.x[a] < points.x[b]);
  });
  Points sorted;
  for (std::size_t i : order) {
    sorted.x.push_back(points.x[i]);
    sorted.y.push_back(points.y[i]);
  }
  points = std::move(sorted);
}

Points scaled(Points points, double factor) {
  for (double& v : points.x) v *= factor;
  for (double& v : points.y) v *= factor;
  return points;
}

struct Result {
  bool failed = false;
  std::string message;
  std::vector<double> values;
};

Result run(kelvora::mex::MexEntry entry, const Points& points, bool sorted_flag) {
  ArrayPtr x = kelvora::mex::make_double(points.x.size(), 1, points.x);
  ArrayPtr y = kelvora::mex::make_double(points.y.size(), 1, points.y);
  ArrayPtr flag = kelvora::mex::make_text("sorted");
  std::vector<const mxArray*> inputs{x.get(), y.get()};
  if (sorted_flag) inputs.push_back(flag.get());
  Result result;
  kelvora::mex::CallOptions options;
  options.warn = [](std::string_view) {};
  try {
    auto outputs = kelvora::mex::invoke(entry, 1, inputs, options);
    auto values = kelvora::mex::doubles_of(*outputs.at(0));
    if (kelvora::mex::cols_of(*outputs.at(0)) != 3) std::abort();
    result.values.assign(values.begin(), values.end());
  } catch (const kelvora::mex::CallError& e) {
    result.failed = true;
    result.message = e.what();
  }
  return result;
}

bool is_plugin_message(const std::string& message) {
  for (const char* known :
       {kelvora::trisweep::kDuplicatePoint, kelvora::trisweep::kNotFinite,
        kelvora::trisweep::kMagnitudeSpan, kelvora::trisweep::kStoreFullError}) {
    if (message == known) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int control = data[0];
  Points points = decode(data + 1, size - 1, control & 3);
  const bool sorted_flag = (control & 4) != 0;
  const bool in_order = (control & 8) != 0;
  if (in_order) put_in_sweep_order(points);

  const Result heap = run(&triangulate<EarlyGrowingQueue>, points, sorted_flag);
  if (heap.failed && !is_plugin_message(heap.message)) std::abort();
  const double n = static_cast<double>(points.x.size());
  for (double index : heap.values) {
    if (!(index >= 1 && index <= n && index == static_cast<double>(static_cast<long>(index)))) {
      std::abort();
    }
  }
  // Scaled into the safe range, no key overflows, so both queues pop in the same order.
  if (in_order || !sorted_flag) {
    const Result buckets = run(&triangulate<BucketQueue>, points, sorted_flag);
    if (buckets.failed != heap.failed || buckets.values != heap.values) std::abort();
  }
  const int mode = control & 3;
  if ((control & 16) != 0 && mode != 0) {
    // 2^900 times 127e300 would overflow and 2^-900 times 1e-300 would leave the normal
    // range, where multiplying is no longer exact.
    const bool up = mode == 2 || (mode == 1 && (control & 32) != 0);
    const Points multiple = scaled(points, std::ldexp(1.0, up ? 900 : -900));
    const Result again = run(&triangulate<EarlyGrowingQueue>, multiple, sorted_flag);
    if (again.failed != heap.failed || again.message != heap.message ||
        again.values != heap.values) {
      std::abort();
    }
  }
  return 0;
}
