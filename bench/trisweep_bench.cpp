// trisweep on uniform random points in the unit square, called through the host as the
// numeric environment would: time per call and points per second.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "plugins/mex/mex_host.h"

namespace {

using kelvora::mex::ArrayPtr;

std::string bin_dir() {
  const char* bin = std::getenv("KELVORA_BIN");
  return bin != nullptr ? bin : KELVORA_BIN_DIR;
}

const kelvora::mex::Plugin& trisweep() {
  static const kelvora::mex::Plugin plugin =
      kelvora::mex::Plugin::load(bin_dir() + "/trisweep.mex");
  return plugin;
}

// n uniform coordinates in [0, 1) from 53 random bits each.
ArrayPtr uniform_column(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<double> values(n);
  for (double& v : values) v = static_cast<double>(rng() >> 11) * 0x1.0p-53;
  return kelvora::mex::make_double(n, 1, values);
}

void BM_TrisweepUniform(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const ArrayPtr x = uniform_column(n, 1), y = uniform_column(n, 2);
  const std::vector<const mxArray*> inputs{x.get(), y.get()};
  std::size_t rows = 0;
  for (auto _ : state) {
    auto outputs = trisweep().call(1, inputs);
    rows = kelvora::mex::rows_of(*outputs[0]);
    benchmark::DoNotOptimize(rows);
  }
  // A Delaunay triangulation of n uniform points has close to 2n triangles.
  if (rows < n) state.SkipWithError("too few triangles");
  state.counters["triangles"] = static_cast<double>(rows);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

BENCHMARK(BM_TrisweepUniform)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Arg(4'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
