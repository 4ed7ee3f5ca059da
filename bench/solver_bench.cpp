// Cost of the batch's stiff integrations: one 0.2 h sampling interval, a whole 400 h batch
// of 2000 intervals, and a generic stiff system of the same size. Counters give the work
// per interval (right-hand side and Jacobian evaluations, steps) and the heap allocations
// per interval, which must be 0 once the integrator exists.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "bench/heap_allocations.h"
#include "runtime/stiff_solver.h"
#include "sim/model_integrator.h"
#include "sim/testing_nominal_batch.h"

namespace {

using kelvora::bench::heap_allocations;
using kelvora::test_support::kNominalInputs;
using kelvora::test_support::kOutputStep;
using kelvora::test_support::kSamplingTime;
using kelvora::test_support::kStartState;
using kelvora::test_support::loop_inputs;

constexpr std::size_t kBatchIntervals = 2000;  // 400 h

// Allocations made while `work` runs; the count excludes the benchmark framework's own.
template <class Work>
long allocations_during(Work&& work) {
  const long before = heap_allocations();
  work();
  return heap_allocations() - before;
}

void report_work(benchmark::State& state, const kelvora::ModelIntegrator& integrator,
                 long allocations_made, double intervals) {
  const double total = static_cast<double>(state.iterations()) * intervals;
  state.counters["rhs/interval"] = static_cast<double>(integrator.rhs_evaluations()) / total;
  state.counters["jac/interval"] = static_cast<double>(integrator.jacobian_evaluations()) / total;
  state.counters["steps/interval"] = static_cast<double>(integrator.steps()) / total;
  state.counters["allocs/interval"] = static_cast<double>(allocations_made) / total;
}

// One sampling interval from the batch's start with the nominal inputs.
void BM_OneInterval(benchmark::State& state) {
  kelvora::ModelIntegrator integrator;
  long allocations_made = 0;
  for (auto _ : state) {
    allocations_made += allocations_during([&] {
      auto end = integrator.integrate(kStartState, kNominalInputs, 0, kSamplingTime, kOutputStep);
      benchmark::DoNotOptimize(end);
    });
  }
  report_work(state, integrator, allocations_made, 1);
}
BENCHMARK(BM_OneInterval);

// A whole batch: 2000 intervals of 0.2 h, each restarted from the end of the previous one.
void BM_Batch400h(benchmark::State& state) {
  kelvora::ModelIntegrator integrator;
  long allocations_made = 0;
  for (auto _ : state) {
    kelvora::State y = kStartState;
    allocations_made += allocations_during([&] {
      for (std::size_t i = 0; i < kBatchIntervals; ++i) {
        const double t0 = static_cast<double>(i) * kSamplingTime;
        const double t1 = static_cast<double>(i + 1) * kSamplingTime;
        y = integrator.integrate(y, loop_inputs(y, i), t0, t1, kOutputStep).state;
      }
    });
    benchmark::DoNotOptimize(y);
  }
  report_work(state, integrator, allocations_made, kBatchIntervals);
}
BENCHMARK(BM_Batch400h)->Unit(benchmark::kMillisecond);

// A generic stiff chain of nine states with rates from 1 to 1e4 per hour:
// y1' = -y1, y_i' = -rate_i (y_i - y_{i-1}^2). One re-initialised 0.2 h integration.
constexpr std::array<double, 9> kChainRates = {1, 3, 10, 30, 100, 300, 1000, 3000, 10000};

void chain_rhs(double, std::span<const double> y, std::span<double> dy) {
  dy[0] = -y[0];
  for (std::size_t i = 1; i < 9; ++i) dy[i] = -kChainRates[i] * (y[i] - y[i - 1] * y[i - 1]);
}

void chain_jacobian(double, std::span<const double> y, std::span<double> J) {
  std::fill(J.begin(), J.end(), 0.0);
  J[0] = -1;
  for (std::size_t i = 1; i < 9; ++i) {
    J[i * 9 + i] = -kChainRates[i];
    J[(i - 1) * 9 + i] = 2 * kChainRates[i] * y[i - 1];
  }
}

void BM_StiffChain(benchmark::State& state) {
  kelvora::StiffSolver solver(9, {kelvora::kModelRelativeTolerance, std::vector<double>(9, 1e-8)});
  const std::array<double, 2> times = {0, kSamplingTime};
  long allocations_made = 0;
  for (auto _ : state) {
    std::array<double, 9> y;
    y.fill(1);
    allocations_made +=
        allocations_during([&] { solver.integrate(chain_rhs, chain_jacobian, times, y); });
    benchmark::DoNotOptimize(y);
  }
  const double total = static_cast<double>(state.iterations());
  state.counters["rhs/interval"] = static_cast<double>(solver.statistics().rhs_evaluations) / total;
  state.counters["steps/interval"] = static_cast<double>(solver.statistics().steps) / total;
  state.counters["allocs/interval"] = static_cast<double>(allocations_made) / total;
}
BENCHMARK(BM_StiffChain);

}  // namespace

BENCHMARK_MAIN();
