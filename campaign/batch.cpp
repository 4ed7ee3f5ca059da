#include "campaign/batch.h"

#include <chrono>
#include <exception>
#include <ostream>

#include "campaign/seeds.h"
#include "present/progress_bar.h"
#include "sim/batch_driver.h"
#include "sim/disturbances.h"

namespace kelvora::campaign {
namespace {

// The console driver's 18 columns, then the fault label of every sample.
BatchTable labelled_table(const BatchResult& result, const BatchConfig& config) {
  BatchTable table{result.rows, result.data};
  table.data.reserve(result.rows * kBatchColumns);
  for (std::size_t i = 1; i <= result.rows; ++i) {
    const bool faulty = config.fault.f1 == 1 && in_fault_window(i, config.fault, config.step2);
    table.data.push_back(faulty ? 1 : 0);
  }
  return table;
}

}  // namespace

BatchRun simulate_batch(const CampaignConfig& config, std::optional<std::uint64_t> campaign_seed,
                        std::uint64_t index) {
  const auto start = std::chrono::steady_clock::now();
  BatchRun run;
  run.index = index;
  if (campaign_seed) run.seed = batch_seed(*campaign_seed, index);
  NormalGenerator randn =
      run.seed ? NormalGenerator(stream_seed(*run.seed, Stream::kProcess)) : NormalGenerator();
  // A bar on a stream that is not a terminal never draws.
  std::ostream nowhere(nullptr);
  ProgressBar silent(nowhere, false);
  double handle = 0;
  try {
    run.table = labelled_table(run_batch(config.batch, randn, silent, handle), config.batch);
    run.ok = true;
  } catch (const std::exception& e) {
    run.reason = e.what();
  }
  run.wall_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return run;
}

}  // namespace kelvora::campaign
