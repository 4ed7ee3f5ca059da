// The excitation signals of one long batch: 400 h at a sampling time of 0.2 h gives six
// channels of 2001 samples, each smoothed by the zero-phase moving average of 100 taps.
#include <benchmark/benchmark.h>

#include <vector>

#include "sim/prbs.h"

namespace {

void BM_PrbsLongBatch(benchmark::State& state) {
  const std::vector<double> nominal = {8.6, 30, 0.0426, 296, 5, 298};
  kelvora::NormalGenerator randn;
  for (auto _ : state) {
    auto z = kelvora::prbs(nominal, 400, 0.2, randn);
    benchmark::DoNotOptimize(z.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PrbsLongBatch)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
