// The cost of the progress bar over one batch: 2000 updates (a 400 h batch sampled every
// 0.2 h), drawn on a terminal and silent on a pipe.

#include <benchmark/benchmark.h>

#include <sstream>

#include "present/progress_bar.h"

namespace {

constexpr int kUpdatesPerBatch = 2000;

void run_batch(benchmark::State& state, bool terminal) {
  for (auto _ : state) {
    std::ostringstream out;
    kelvora::ProgressBar bar(out, terminal);
    const double h = bar.open("New batch in progress ...");
    for (int i = 1; i <= kUpdatesPerBatch; ++i) bar.update(h, i / double(kUpdatesPerBatch));
    bar.close(h);
    benchmark::DoNotOptimize(out.str().size());
  }
}

void BM_BatchOnTerminal(benchmark::State& state) {
  run_batch(state, true);
}
void BM_BatchOnPipe(benchmark::State& state) {
  run_batch(state, false);
}

BENCHMARK(BM_BatchOnTerminal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BatchOnPipe)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
