#include "campaign/batch.h"

#include <chrono>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "campaign/seeds.h"
#include "runtime/number_text.h"
#include "runtime/range.h"

namespace kelvora::campaign {
namespace {

// Steps the batch to its end; false when `stop` was set first.
bool step_to_end(BatchStepper& stepper, const std::atomic<bool>* stop) {
  while (!stepper.finished()) {
    if (stop != nullptr && stop->load()) return false;
    stepper.step();
  }
  return true;
}

}  // namespace

ScenarioBatch::Drawn ScenarioBatch::draw(const CampaignConfig& config,
                                         std::optional<std::uint64_t> batch_seed) {
  BatchStreams streams = batch_streams(batch_seed);
  ScenarioDraw draw = draw_scenario(config.batch, config.effective, *config.scenario, streams);
  return {std::move(draw), std::move(streams)};
}

ScenarioBatch::ScenarioBatch(const CampaignConfig& config, std::optional<std::uint64_t> batch_seed)
    : ScenarioBatch(draw(config, batch_seed), config.scenario->measurements,
                    truth_columns(*config.scenario), config.scenario->second_fault) {}

ScenarioBatch::ScenarioBatch(const ScenarioDraw& draw, const MeasurementSettings& measurements,
                             std::vector<std::size_t> truth, BatchStreams streams,
                             bool second_fault)
    : ScenarioBatch(Drawn{draw, std::move(streams)}, measurements, std::move(truth),
                    second_fault) {}

ScenarioBatch::ScenarioBatch(Drawn drawn, const MeasurementSettings& measurements,
                             std::vector<std::size_t> truth, bool second_fault)
    : streams_(std::move(drawn.streams)),
      variation_(std::move(drawn.draw.variation)),
      batch_(drawn.draw.batch),
      labelled_(drawn.draw.faults),
      effects_(std::move(drawn.draw.faults), batch_.step2, whole_steps(batch_.tt, batch_.step2),
               streams_.faults, drawn.draw.parameters),
      stepper_(batch_, streams_.process, &effects_),
      second_fault_(second_fault),
      measurements_(measurements),
      truth_(std::move(truth)),
      plan_(measurements_, sample_times(), streams_.measurements) {
  if (const std::optional<FaultSetting> entry = entry_form_fault(batch_))
    labelled_.push_back(*entry);
  const std::size_t N = stepper_.intervals();
  labels_ = fault_labels(labelled_, batch_.step2, N);
  if (second_fault_) second_labels_ = fault_labels(labelled_, batch_.step2, N, 1);
  no_noise_ = {std::vector<double>(N, 0.0), std::vector<double>(N, 0.0)};
}

ScenarioBatch::ScenarioBatch(const ScenarioBatch& other)
    : streams_(other.streams_),
      variation_(other.variation_),
      batch_(other.batch_),
      labelled_(other.labelled_),
      effects_(other.effects_),
      stepper_(other.stepper_),
      labels_(other.labels_),
      second_fault_(other.second_fault_),
      second_labels_(other.second_labels_),
      measurements_(other.measurements_),
      truth_(other.truth_),
      plan_(other.plan_),
      no_noise_(other.no_noise_) {
  stepper_.rebind_faults(&effects_);
}

std::vector<double> ScenarioBatch::sample_times() const {
  std::vector<double> times(stepper_.intervals());
  for (std::size_t k = 0; k < times.size(); ++k) times[k] = stepper_.row_time(k);
  return times;
}

template <class Recorded>
MeasurementPlan::Row ScenarioBatch::measured(std::size_t k, const Recorded& recorded) const {
  const auto measured_row = [&](std::size_t j) {
    MeasurementPlan::Row row = recorded(j);
    plan_.measure_row(j, row, recorded);
    return row;
  };
  const MeasurementPlan::Row row_k = measured_row(k);
  MeasurementPlan::Row row = row_k;
  for (std::size_t c = 0; c < row_k.size(); ++c) {
    if (!effects_.faults_record_of(c)) continue;
    row[c] = effects_.recorded(
        c, k, [&](std::size_t j) { return j == k ? row_k[c] : measured_row(j)[c]; });
  }
  return row;
}

std::vector<double> ScenarioBatch::row(std::size_t k) const {
  if (k >= stepper_.rows()) {
    throw std::out_of_range("row " + std::to_string(k) + " of the batch has not run yet");
  }
  const MeasurementNoiseDraws& noise = measurements_.noise ? stepper_.noise() : no_noise_;
  const MeasurementPlan::Row row_k =
      measured(k, [&](std::size_t j) { return result_row(stepper_.records(), noise, j); });
  std::vector<double> row(row_k.begin(), row_k.end());
  row.push_back(labels_[k]);
  if (second_fault_) row.push_back(second_labels_[k]);
  const MeasurementPlan::Row truth = result_row(stepper_.records(), no_noise_, k);
  for (std::size_t c : truth_) row.push_back(truth[c]);
  return row;
}

MeasurementPlan::Row ScenarioBatch::sample(std::size_t k) const {
  if (k > stepper_.completed()) {
    throw std::out_of_range("sample " + std::to_string(k) + " of the batch has not run yet");
  }
  const MeasurementNoiseDraws& noise = measurements_.noise ? stepper_.noise() : no_noise_;
  const auto computed = [&](std::size_t j) { return sample_row(stepper_.records(), noise, j); };
  if (k == stepper_.intervals()) {
    MeasurementPlan::Row end = computed(k);
    for (const AssaySetting& assay : measurements_.assays)
      end[assay.column] = std::numeric_limits<double>::quiet_NaN();
    return end;
  }
  return measured(k, computed);
}

BatchTable ScenarioBatch::table() const {
  if (!stepper_.finished()) throw std::logic_error("the batch has not finished");
  BatchTable table{stepper_.rows(), {}, extra_columns()};
  table.data.resize(table.rows * table.columns());
  for (std::size_t k = 0; k < table.rows; ++k) {
    const std::vector<double> row = this->row(k);
    for (std::size_t c = 0; c < row.size(); ++c) table.data[c * table.rows + k] = row[c];
  }
  return table;
}

void ScenarioBatch::start_fault_now(FaultSetting fault) {
  const std::size_t first = stepper_.completed();
  const std::size_t N = stepper_.intervals();
  if (stepper_.finished()) throw std::invalid_argument("the batch has finished");
  for (std::size_t k = first; k < N; ++k) {
    if (labels_[k] != 0) {
      throw std::invalid_argument("another fault acts on the batch from " +
                                  num2str(stepper_.row_time(k)) + " h; end it first");
    }
  }
  fault.start = stepper_.time();
  fault.end.reset();
  effects_.start_now(fault, first, N, streams_.faults);
  // Beside the faults of `effects_`, in their order: the entry-form fault stays last.
  const auto at = static_cast<std::ptrdiff_t>(effects_.faults().size() - 1);
  labelled_.insert(labelled_.begin() + at, fault);
  relabel_from(first);
}

void ScenarioBatch::relabel_from(std::size_t first) {
  const std::size_t N = stepper_.intervals();
  const std::vector<double> now = fault_labels(labelled_, batch_.step2, N);
  std::copy(now.begin() + static_cast<std::ptrdiff_t>(first), now.end(),
            labels_.begin() + static_cast<std::ptrdiff_t>(first));
  if (!second_fault_) return;
  const std::vector<double> second = fault_labels(labelled_, batch_.step2, N, 1);
  std::copy(second.begin() + static_cast<std::ptrdiff_t>(first), second.end(),
            second_labels_.begin() + static_cast<std::ptrdiff_t>(first));
}

std::size_t ScenarioBatch::end_faults_now() {
  const std::size_t done = stepper_.completed();
  if (done == 0) return 0;
  const std::vector<SampleWindow> before = effects_.windows();
  const std::size_t ended = effects_.end_after(done - 1, stepper_.time());
  // Labels and listed windows follow the effects: `labelled_` starts with the same faults in
  // the same order (the entry-form fault, an input one, comes after them and acts on).
  const std::vector<SampleWindow> after = effects_.windows();
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (after[i].first == before[i].first && after[i].last == before[i].last) continue;
    labelled_[i].end = effects_.faults()[i].end;
    for (std::size_t k = done; k <= before[i].last && k < labels_.size(); ++k) labels_[k] = 0;
  }
  // With two label columns a fault that goes on may move from `fault2` to `fault`.
  if (second_fault_ && ended > 0) relabel_from(done);
  return ended;
}

nlohmann::json ScenarioBatch::faults_json() const {
  nlohmann::json json = nlohmann::json::array();
  for (const FaultSetting& fault : labelled_) json.push_back(fault_json(fault, batch_.tt));
  return json;
}

BatchRun simulate_batch(const CampaignConfig& config, std::optional<std::uint64_t> campaign_seed,
                        std::uint64_t index, const std::atomic<bool>* stop) {
  const auto start = std::chrono::steady_clock::now();
  BatchRun run;
  run.index = index;
  if (campaign_seed) run.seed = batch_seed(*campaign_seed, index);
  std::optional<ScenarioBatch> batch;
  try {
    batch.emplace(config, run.seed);
    run.variation = batch->variation();
    run.faults = batch->faults_json();
    run.stopped = !step_to_end(batch->stepper(), stop);
    if (!run.stopped) {
      run.table = batch->table();
      run.shutdown = batch->stepper().shutdown();
      run.ok = true;
    }
  } catch (const DrawRefused& e) {
    run.reason = e.what();
    run.variation = e.variation;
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
