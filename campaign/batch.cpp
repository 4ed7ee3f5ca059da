#include "campaign/batch.h"

#include <chrono>
#include <exception>
#include <optional>

#include "campaign/seeds.h"
#include "sim/disturbances.h"

namespace kelvora::campaign {
namespace {

// The stepper's 18 result columns, then the fault label of every sample.
BatchTable labelled_table(const BatchResult& result, const BatchConfig& config) {
  BatchTable table{result.rows, result.data};
  table.data.reserve(result.rows * kBatchColumns);
  for (std::size_t i = 1; i <= result.rows; ++i) {
    const bool faulty = fault_acts(config.fault) && in_fault_window(i, config.fault, config.step2);
    table.data.push_back(faulty ? 1 : 0);
  }
  return table;
}

// Steps the batch to its end; false when `stop` was set first.
bool step_to_end(BatchStepper& stepper, const std::atomic<bool>* stop) {
  while (!stepper.finished()) {
    if (stop != nullptr && stop->load()) return false;
    stepper.step();
  }
  return true;
}

}  // namespace

BatchRun simulate_batch(const CampaignConfig& config, std::optional<std::uint64_t> campaign_seed,
                        std::uint64_t index, const std::atomic<bool>* stop) {
  const auto start = std::chrono::steady_clock::now();
  BatchRun run;
  run.index = index;
  if (campaign_seed) run.seed = batch_seed(*campaign_seed, index);
  NormalGenerator randn =
      run.seed ? NormalGenerator(stream_seed(*run.seed, Stream::kProcess)) : NormalGenerator();
  std::optional<BatchStepper> stepper;
  try {
    stepper.emplace(config.batch, randn);
    run.stopped = !step_to_end(*stepper, stop);
    if (!run.stopped) {
      run.table = labelled_table(stepper->result(), config.batch);
      run.ok = true;
    }
  } catch (const std::exception& e) {
    run.reason = e.what();
  }
  if (stepper) {
    run.intervals_run = stepper->completed();
    run.solver = stepper->solver_statistics();
  }
  run.wall_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return run;
}

}  // namespace kelvora::campaign
