// Cost of one evaluation of the fermentation model and of its Jacobian, and proof that
// neither allocates (every heap allocation of the process is counted).
#include <benchmark/benchmark.h>

#include "bench/heap_allocations.h"
#include "sim/fermentation_model.h"
#include "sim/testing_nominal_batch.h"

namespace {

using kelvora::bench::heap_allocations;
using kelvora::test_support::kNominalInputs;
using kelvora::test_support::kStartState;

template <class Evaluate>
void run(benchmark::State& state, Evaluate evaluate) {
  kelvora::State y = kStartState;
  const long before = heap_allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(y);
    auto result = evaluate(y, kNominalInputs);
    benchmark::DoNotOptimize(result);
  }
  state.counters["allocations"] = benchmark::Counter(
      static_cast<double>(heap_allocations() - before), benchmark::Counter::kAvgIterations);
}

void BM_Vatmodel(benchmark::State& state) {
  run(state, kelvora::vatmodel);
}
BENCHMARK(BM_Vatmodel);

void BM_VatmodelJacobian(benchmark::State& state) {
  run(state, kelvora::vatmodel_jacobian);
}
BENCHMARK(BM_VatmodelJacobian);

}  // namespace

BENCHMARK_MAIN();
