// Cost of the batch's stiff integrations: one 0.2 h sampling interval, a whole 400 h batch
// of 2000 intervals, and a generic stiff system of the same size. Counters give the work
// per interval (right-hand side and Jacobian evaluations, steps) and the heap allocations
// per interval, which must be 0 once the integrator exists.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <span>
#include <vector>

#include "runtime/stiff_solver.h"
#include "sim/model_integrator.h"

namespace {

std::atomic<long> allocations{0};

constexpr double kTwoToMinus52 = 2.220446049250313e-16;
constexpr double kSamplingTime = 0.2;          // h
constexpr double kOutputStep = 0.01;           // h
constexpr std::size_t kBatchIntervals = 2000;  // 400 h

constexpr kelvora::State kStartState = {15, 1.16, 0.1, 0, 100, 0.5, 1e-5, 298, 0};
constexpr kelvora::ModelInputs kNominalInputs = {
    1.16, 0.0426, 8.6, 30, 296, kTwoToMinus52, 0, 1e-4, 1e-5, 3, 3, 0.01, 1, 1};

// Inputs of interval i as a batch's loops would set them, kept simple: no feed while the
// substrate is at 0.3 g/L or more, on-off base and acid dosing around pH 5, and a water flow
// proportional to the distance from 298 K. Nominal inputs alone cannot hold a 400 h batch:
// the accumulated heat drives the temperature up until the culture dies and the pH runs off.
kelvora::ModelInputs loop_inputs(const kelvora::State& y, std::size_t i) {
  kelvora::ModelInputs in = kNominalInputs;
  if (i == 0 || y[0] >= 0.3) in.F = 0;
  const double ph_error = 5 + std::log10(y[6]);
  in.d1 = ph_error >= 0 || ph_error <= -0.1 ? 1 : 0;
  in.Fb = ph_error >= 0 ? 0.000144 : 0;
  in.Fa = ph_error <= -0.1 ? 0.00001 : 0;
  const double temperature_error = 298 - y[7];
  in.b = temperature_error >= 1 ? 1 : 0;
  if (i > 0) in.Fc = std::clamp(20 * std::fabs(temperature_error), 1e-3, 200.0);
  return in;
}

// Allocations made while `work` runs; the count excludes the benchmark framework's own.
template <class Work>
long allocations_during(Work&& work) {
  const long before = allocations.load(std::memory_order_relaxed);
  work();
  return allocations.load(std::memory_order_relaxed) - before;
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
