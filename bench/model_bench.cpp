// Cost of one evaluation of the fermentation model and of its Jacobian, and proof that
// neither allocates (every heap allocation of the process is counted). The integrator forms
// the input-only terms once per interval and evaluates the model from them; the evaluation
// from the inputs forms them on every call, as the model did before they were split off.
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
  run(state, [](const kelvora::State& y, const kelvora::ModelInputs& in) {
    return kelvora::vatmodel(y, in);
  });
}
BENCHMARK(BM_Vatmodel);

void BM_VatmodelIntervalTerms(benchmark::State& state) {
  const kelvora::IntervalTerms terms = kelvora::interval_terms(kNominalInputs);
  run(state, [&terms](const kelvora::State& y, const kelvora::ModelInputs&) {
    return kelvora::vatmodel(y, terms);
  });
}
BENCHMARK(BM_VatmodelIntervalTerms);

void BM_VatmodelJacobian(benchmark::State& state) {
  const kelvora::IntervalTerms terms = kelvora::interval_terms(kNominalInputs);
  run(state, [&terms](const kelvora::State& y, const kelvora::ModelInputs&) {
    return kelvora::vatmodel_jacobian(y, terms);
  });
}
BENCHMARK(BM_VatmodelJacobian);

}  // namespace

BENCHMARK_MAIN();
