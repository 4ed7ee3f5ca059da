#include "campaign/batch.h"

#include <chrono>
#include <exception>
#include <optional>

#include "campaign/faults_scenario.h"
#include "campaign/seeds.h"

namespace kelvora::campaign {
namespace {

// The batch's columns side by side, column-major.
BatchTable batch_table(const std::vector<std::vector<double>>& columns,
                       const std::vector<std::size_t>& truth) {
  BatchTable table{columns.front().size(), {}};
  table.data.reserve(table.rows * columns.size());
  for (const auto& column : columns)
    table.data.insert(table.data.end(), column.begin(), column.end());
  for (std::size_t c : truth)
    table.extra_columns.push_back(std::string(kColumns[c].name) + "_true");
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
  BatchStreams streams = batch_streams(run.seed);
  const Scenario& scenario = *config.scenario;
  std::optional<FaultyBatch> batch;
  try {
    const ScenarioDraw draw = draw_scenario(config.batch, config.effective, scenario, streams);
    run.variation = draw.variation;
    batch.emplace(draw.batch, draw.parameters, draw.faults, streams);
    run.faults = batch->faults_json();
    run.stopped = !step_to_end(batch->stepper(), stop);
    if (!run.stopped) {
      const std::vector<std::size_t> truth = truth_columns(scenario);
      run.table = batch_table(batch->columns(scenario.measurements, truth, streams), truth);
      run.ok = true;
    }
  } catch (const std::exception& e) {
    run.reason = e.what();
  }
  if (batch) {
    run.intervals_run = batch->stepper().completed();
    run.solver = batch->stepper().solver_statistics();
  }
  run.wall_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return run;
}

}  // namespace kelvora::campaign
