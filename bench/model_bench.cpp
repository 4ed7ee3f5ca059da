// Cost of one evaluation of the fermentation model and of its Jacobian, and proof that
// neither allocates (every heap allocation of the process is counted).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>

#include "sim/fermentation_model.h"

namespace {

std::atomic<long> allocations{0};

constexpr kelvora::State kStartState = {15, 1.16, 0.1, 0, 100, 0.5, 1e-5, 298, 0};
constexpr kelvora::ModelInputs kNominalInputs = {
    1.16, 0.0426, 8.6, 30, 296, 2.220446049250313e-16, 0, 1e-4, 1e-5, 3, 3, 0.01, 1, 1};

template <class Evaluate>
void run(benchmark::State& state, Evaluate evaluate) {
  kelvora::State y = kStartState;
  const long before = allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(y);
    auto result = evaluate(y, kNominalInputs);
    benchmark::DoNotOptimize(result);
  }
  state.counters["allocations"] = benchmark::Counter(
      static_cast<double>(allocations.load() - before), benchmark::Counter::kAvgIterations);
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

// Every heap allocation of the program, C (the integrator's library) and C++ alike, passes
// through these and is counted; glibc's own entry points do the work.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);

void* malloc(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}
}

BENCHMARK_MAIN();
