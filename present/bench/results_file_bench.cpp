// The results file of a batch's size (2000 rows of 18 columns): the number text alone, the
// file written to a device (in place) and to a regular file (a temporary name renamed over
// the last run's file).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "present/results_file.h"
#include "runtime/number_text.h"

namespace kelvora {
namespace {

constexpr std::size_t kRows = 2000;  // a 400 h batch sampled every 0.2 h
constexpr std::size_t kColumns = 18;

// Values with a batch's mix of digits: full-precision results of the integration, each
// raised by 2^-52 as the driver does, and round inputs.
Value batch_sized_matrix() {
  std::mt19937_64 random(2026);
  std::uniform_real_distribution<double> value(0, 400);
  std::vector<double> data(kRows * kColumns);
  for (std::size_t k = 0; k < data.size(); ++k) {
    const bool round_input = k % kColumns == 2;
    data[k] = (round_input ? 30.0 : value(random)) + 0x1p-52;
  }
  return Value::matrix(kRows, kColumns, std::move(data));
}

void BM_NumberTextOfABatch(benchmark::State& state) {
  const Value m = batch_sized_matrix();
  char text[kNumberTextCapacity];
  for (auto _ : state) {
    std::size_t length = 0;
    for (double x : m.elements()) length += static_cast<std::size_t>(put_number(text, x) - text);
    benchmark::DoNotOptimize(length);
  }
}
BENCHMARK(BM_NumberTextOfABatch)->Unit(benchmark::kMillisecond);

void write_repeatedly(benchmark::State& state, const std::string& name) {
  const Value m = batch_sized_matrix();
  const Value file = Value::text(name);
  for (auto _ : state) dlmwrite(file, m, Value::text("\\t"));
}

void BM_ResultsFileToDevice(benchmark::State& state) {
  write_repeatedly(state, "/dev/null");
}
BENCHMARK(BM_ResultsFileToDevice)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ResultsFileToRegularFile(benchmark::State& state) {
  const auto folder = std::filesystem::temp_directory_path() / "kelvora-results-file-bench";
  std::filesystem::create_directories(folder);
  write_repeatedly(state, (folder / "output.txt").string());
}
BENCHMARK(BM_ResultsFileToRegularFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelvora

BENCHMARK_MAIN();
