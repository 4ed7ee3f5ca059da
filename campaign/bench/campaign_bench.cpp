// Campaign throughput: batches per second at 1 to all cores, against one batch alone.
//
// BM_OneBatch is a single default batch (400 h at 0.2 h) through simulate_batch, nothing
// written. BM_Campaign runs a campaign of default batches into a fresh folder with J
// threads, files and sidecars included; its batches/s counter over J times BM_OneBatch's
// gives the parallel efficiency, and at J = 1 its time per batch over BM_OneBatch's is the
// runner's own overhead, most of it BM_PublishBatch.

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "campaign/batch.h"
#include "campaign/batch_file.h"
#include "campaign/runner.h"
#include "present/testing_temp_folder.h"

namespace kelvora::campaign {
namespace {

// Batches per thread in one campaign: enough that the last batches' tail is small.
constexpr std::uint64_t kBatchesPerJob = 16;

void BM_OneBatch(benchmark::State& state) {
  const CampaignConfig config = parse_config("", "defaults");
  std::uint64_t index = 0;
  for (auto _ : state) {
    const BatchRun run = simulate_batch(config, 1, index++);
    benchmark::DoNotOptimize(run.table.data.data());
  }
  state.counters["batches/s"] =
      benchmark::Counter(static_cast<double>(index), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OneBatch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Publishing one default batch: its text, the file written whole, and the sidecar.
void BM_PublishBatch(benchmark::State& state) {
  const BatchRun run = simulate_batch(parse_config("", "defaults"), 1, 0);
  test_support::TempFolder folder;
  std::uint64_t k = 0;
  for (auto _ : state) {
    write_batch_file(folder / batch_file_name(k, ".tsv"), run.table, Replace::kNever);
    write_file_whole(folder / batch_file_name(k, ".json"), batch_sidecar(run).dump(2),
                     Replace::kNever);
    ++k;
  }
}
BENCHMARK(BM_PublishBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Campaign(benchmark::State& state) {
  const CampaignConfig config = parse_config("", "defaults");
  const unsigned jobs = static_cast<unsigned>(state.range(0));
  const std::uint64_t batches = kBatchesPerJob * jobs;
  const std::atomic<bool> never{false};
  test_support::TempFolder folder;
  std::uint64_t done = 0;
  for (auto _ : state) {
    const std::filesystem::path campaign = folder / ("c" + std::to_string(done));
    run_campaign(config, {campaign, batches, 1, jobs, {}, false}, never, {});
    done += batches;
  }
  state.counters["batches/s"] =
      benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Campaign)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(static_cast<long>(std::max(1u, std::thread::hardware_concurrency())))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(4.0);

}  // namespace
}  // namespace kelvora::campaign

BENCHMARK_MAIN();
