// Cost of the batch's stiff integrations, side by side: the batch's Rosenbrock integrator,
// the former path (CVODE's BDF, at the batch's former tolerance 1e-10 and at 1e-8), and the
// library alternative (Boost.Odeint's rosenbrock4). Every path replays the same 2000
// interval inputs of a 400 h batch, recorded once from a tight reference run, so the
// counters also give each path's accuracy: the worst deviation of any state at any interval
// end from the reference, relative to the larger of the state's size and scale. Counters
// give the work per interval and the heap allocations per interval (0 for our paths).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <vector>

#include "bench/heap_allocations.h"
#include "bench/odeint_model_integrator.h"
#include "runtime/stiff_solver.h"
#include "sim/model_integrator.h"
#include "sim/reference_model_integrator.h"
#include "sim/testing_nominal_batch.h"

namespace {

using kelvora::ModelInputs;
using kelvora::State;
using kelvora::bench::heap_allocations;
using kelvora::test_support::kNominalInputs;
using kelvora::test_support::kOutputStep;
using kelvora::test_support::kSamplingTime;
using kelvora::test_support::kStartState;
using kelvora::test_support::loop_inputs;

constexpr std::size_t kBatchIntervals = 2000;  // 400 h
constexpr double kReferenceTolerance = 1e-12;

// The inputs of every interval and the reference states at every interval end.
struct RecordedBatch {
  std::vector<ModelInputs> inputs;
  std::vector<State> ends;
};

const RecordedBatch& recorded_batch() {
  static const RecordedBatch batch = [] {
    RecordedBatch b;
    kelvora::ReferenceModelIntegrator reference(kReferenceTolerance);
    State y = kStartState;
    for (std::size_t i = 0; i < kBatchIntervals; ++i) {
      b.inputs.push_back(loop_inputs(y, i));
      y = reference
              .integrate(y, b.inputs.back(), i * kSamplingTime, (i + 1) * kSamplingTime,
                         kOutputStep)
              .state;
      b.ends.push_back(y);
    }
    return b;
  }();
  return batch;
}

double deviation(const State& y, const State& reference) {
  double worst = 0;
  for (std::size_t k = 0; k < kelvora::kStateSize; ++k) {
    const double yardstick = std::max(std::fabs(reference[k]), kelvora::kModelStateScale[k]);
    worst = std::max(worst, std::fabs(y[k] - reference[k]) / yardstick);
  }
  return worst;
}

// Runs the recorded batch through `integrate(y, inputs, t0, t1)` once per benchmark
// iteration; reports the work per interval and the worst deviation from the reference.
template <class Integrator>
void run_batch(benchmark::State& state, Integrator& integrator) {
  const RecordedBatch& batch = recorded_batch();
  long allocations = 0;
  double worst = 0;
  for (auto _ : state) {
    State y = kStartState;
    const long before = heap_allocations();
    for (std::size_t i = 0; i < kBatchIntervals; ++i) {
      y = integrator
              .integrate(y, batch.inputs[i], i * kSamplingTime, (i + 1) * kSamplingTime,
                         kOutputStep)
              .state;
      worst = std::max(worst, deviation(y, batch.ends[i]));
    }
    allocations += heap_allocations() - before;
    benchmark::DoNotOptimize(y);
  }
  const double total = static_cast<double>(state.iterations()) * kBatchIntervals;
  state.counters["rhs/interval"] = static_cast<double>(integrator.rhs_evaluations()) / total;
  state.counters["jac/interval"] = static_cast<double>(integrator.jacobian_evaluations()) / total;
  state.counters["steps/interval"] = static_cast<double>(integrator.steps()) / total;
  state.counters["allocs/interval"] = static_cast<double>(allocations) / total;
  state.counters["global_error"] = worst;
}

void BM_Batch400hRosenbrock(benchmark::State& state) {
  kelvora::ModelIntegrator integrator(state.range(0) * 1e-10);
  run_batch(state, integrator);
}
BENCHMARK(BM_Batch400hRosenbrock)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_Batch400hCvode(benchmark::State& state) {
  kelvora::ReferenceModelIntegrator integrator(state.range(0) * 1e-10);
  run_batch(state, integrator);
}
BENCHMARK(BM_Batch400hCvode)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_Batch400hOdeintRosenbrock4(benchmark::State& state) {
  kelvora::bench::OdeintModelIntegrator integrator(state.range(0) * 1e-10,
                                                   kelvora::kModelToleranceScale);
  run_batch(state, integrator);
}
BENCHMARK(BM_Batch400hOdeintRosenbrock4)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond);

// One sampling interval from the batch's start with the nominal inputs.
void BM_OneInterval(benchmark::State& state) {
  kelvora::ModelIntegrator integrator;
  for (auto _ : state) {
    auto end = integrator.integrate(kStartState, kNominalInputs, 0, kSamplingTime, kOutputStep);
    benchmark::DoNotOptimize(end);
  }
  const double total = static_cast<double>(state.iterations());
  state.counters["rhs/interval"] = static_cast<double>(integrator.rhs_evaluations()) / total;
  state.counters["steps/interval"] = static_cast<double>(integrator.steps()) / total;
}
BENCHMARK(BM_OneInterval);

}  // namespace

BENCHMARK_MAIN();
