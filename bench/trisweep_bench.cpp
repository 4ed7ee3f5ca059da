// trisweep called through the host as the numeric environment would, on uniform points and on
// the hard cases (grid, circle, clusters), beside the Delaunay triangulation of the general
// computational-geometry library when the build found it (KELVORA_HAVE_CGAL).
//
// The targets are ratios taken in one run: a million uniform points in at most half of the
// library's time, each hard case within 1.5 times the uniform time of the same size, ten
// million uniform points in at most 12 s. The BM_Ratio* benchmarks give the first two as the
// counter "ratio", from calls made in pairs; bench/trisweep_ratios.py runs them and tabulates.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/trisweep_points.h"
#include "plugins/mex/mex_host.h"

#ifdef KELVORA_HAVE_CGAL
#include "bench/trisweep_library.h"
#endif

namespace {

using kelvora::mex::ArrayPtr;
using kelvora::trisweep::bench::Family;
using kelvora::trisweep::bench::make_points;
using kelvora::trisweep::bench::PointSet;

constexpr std::uint64_t kSeed = 2027;

std::string bin_dir() {
  const char* bin = std::getenv("KELVORA_BIN");
  return bin != nullptr ? bin : KELVORA_BIN_DIR;
}

const kelvora::mex::Plugin& trisweep() {
  static const kelvora::mex::Plugin plugin =
      kelvora::mex::Plugin::load(bin_dir() + "/trisweep.mex");
  return plugin;
}

// One set of points ready to be triangulated through the host, call after call.
class TrisweepCall {
 public:
  explicit TrisweepCall(const PointSet& points)
      : x_(kelvora::mex::make_double(points.x.size(), 1, points.x)),
        y_(kelvora::mex::make_double(points.y.size(), 1, points.y)),
        inputs_{x_.get(), y_.get()} {
    quiet_.warn = [](std::string_view) {};  // the grid's horizontal rows warn once per call
  }

  // The rows of one call.
  std::size_t run() const {
    const auto outputs = trisweep().call(1, inputs_, quiet_);
    return kelvora::mex::rows_of(*outputs[0]);
  }

 private:
  ArrayPtr x_;
  ArrayPtr y_;
  std::vector<const mxArray*> inputs_;
  kelvora::mex::CallOptions quiet_;
};

// A Delaunay triangulation of n points has close to 2n triangles; a grid's cells each give
// two rows at most, a circle n - 2.
bool too_few_rows(std::size_t rows, std::size_t n) {
  return rows < n / 2;
}

void BM_Trisweep(benchmark::State& state, Family family) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const TrisweepCall call(make_points(family, n, kSeed));
  std::size_t rows = 0;
  for (auto _ : state) {
    rows = call.run();
    benchmark::DoNotOptimize(rows);
  }
  if (too_few_rows(rows, n)) state.SkipWithError("too few triangles");
  state.counters["triangles"] = static_cast<double>(rows);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

double seconds_of(const std::function<std::size_t()>& work, std::size_t& rows) {
  const auto start = std::chrono::steady_clock::now();
  rows = work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The time of `measured` over the time of `reference`, from pairs of calls made one right after
// the other (in turn which goes first): the machine's speed drifts over seconds, and a pair
// sees the same machine. Reports the median ratio of the pairs and each side's median time.
void paired_ratio(benchmark::State& state, const std::function<std::size_t()>& reference,
                  const std::function<std::size_t()>& measured, std::size_t n) {
  std::vector<double> ratios;
  std::vector<double> reference_seconds;
  std::vector<double> measured_seconds;
  std::size_t reference_rows = 0;
  std::size_t measured_rows = 0;
  for (auto _ : state) {
    double r = 0.0;
    double m = 0.0;
    if (ratios.size() % 2 == 0) {
      r = seconds_of(reference, reference_rows);
      m = seconds_of(measured, measured_rows);
    } else {
      m = seconds_of(measured, measured_rows);
      r = seconds_of(reference, reference_rows);
    }
    ratios.push_back(m / r);
    reference_seconds.push_back(r);
    measured_seconds.push_back(m);
  }
  if (too_few_rows(reference_rows, n) || too_few_rows(measured_rows, n)) {
    state.SkipWithError("too few triangles");
  }
  state.counters["ratio"] = median(ratios);
  state.counters["reference_s"] = median(reference_seconds);
  state.counters["measured_s"] = median(measured_seconds);
}

// A hard case against uniform points of the same size: the goal is a ratio of at most 1.5.
void BM_RatioToUniform(benchmark::State& state, Family family) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const TrisweepCall uniform(make_points(Family::kUniform, n, kSeed));
  const TrisweepCall hard(make_points(family, n, kSeed));
  paired_ratio(
      state, [&] { return uniform.run(); }, [&] { return hard.run(); }, n);
}

#ifdef KELVORA_HAVE_CGAL
std::size_t library_rows(const PointSet& points) {
  std::vector<double> result;
  const std::size_t rows =
      kelvora::trisweep::bench::library_rows(points.x.data(), points.y.data(), points.x.size(), result);
  benchmark::DoNotOptimize(result.data());
  return rows;
}

void BM_Library(benchmark::State& state, Family family) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const PointSet points = make_points(family, n, kSeed);
  std::size_t rows = 0;
  for (auto _ : state) rows = library_rows(points);
  state.counters["triangles"] = static_cast<double>(rows);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

// trisweep against the library on the same uniform points: the goal is a ratio of at most 0.5.
void BM_RatioToLibrary(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const PointSet points = make_points(Family::kUniform, n, kSeed);
  const TrisweepCall call(points);
  paired_ratio(
      state, [&] { return library_rows(points); }, [&] { return call.run(); }, n);
}
#endif

void sizes(benchmark::internal::Benchmark* b, std::vector<std::int64_t> ns, int repetitions) {
  for (std::int64_t n : ns) b->Arg(n);
  b->Unit(benchmark::kMillisecond)->Repetitions(repetitions)->ReportAggregatesOnly(true);
}

BENCHMARK_CAPTURE(BM_Trisweep, uniform, Family::kUniform)->Apply([](auto* b) {
  sizes(b, {25'000, 50'000, 100'000, 1'000'000}, 5);
});
BENCHMARK_CAPTURE(BM_Trisweep, grid, Family::kGrid)->Apply([](auto* b) {
  sizes(b, {1'000'000}, 5);
});
// Points on a circle keep every region on the front until the last circle event and all n
// events queued until then; the front search starts next to the previous answer of its slot
// (the end slots included), so the time grows about linearly with n, at the cost of a
// front and a queue that no longer fit the cache.
BENCHMARK_CAPTURE(BM_Trisweep, circle, Family::kCircle)->Apply([](auto* b) {
  sizes(b, {25'000, 50'000, 100'000, 1'000'000}, 5);
});
BENCHMARK_CAPTURE(BM_Trisweep, clustered, Family::kClustered)->Apply([](auto* b) {
  sizes(b, {1'000'000}, 5);
});
#ifdef KELVORA_HAVE_CGAL
BENCHMARK_CAPTURE(BM_Library, uniform, Family::kUniform)->Apply([](auto* b) {
  sizes(b, {1'000'000}, 5);
});
#endif

// The goals as ratios of paired calls (paired_ratio): nine pairs each, the counter "ratio".
constexpr int kPairs = 9;
#ifdef KELVORA_HAVE_CGAL
BENCHMARK(BM_RatioToLibrary)->Arg(1'000'000)->Iterations(kPairs)->Unit(benchmark::kMillisecond);
#endif
BENCHMARK_CAPTURE(BM_RatioToUniform, grid, Family::kGrid)
    ->Arg(1'000'000)
    ->Iterations(kPairs)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RatioToUniform, circle, Family::kCircle)
    ->Arg(1'000'000)
    ->Iterations(kPairs)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RatioToUniform, clustered, Family::kClustered)
    ->Arg(1'000'000)
    ->Iterations(kPairs)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_Trisweep, uniform_large, Family::kUniform)->Apply([](auto* b) {
  sizes(b, {10'000'000}, 3);
  b->Iterations(1);
});

}  // namespace

BENCHMARK_MAIN();
