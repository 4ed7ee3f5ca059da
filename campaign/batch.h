#pragma once
// One batch of a campaign and running it: the typed configuration and a seed in, the batch
// table out (campaign/columns.h).
//
// The table holds the 18 columns of the console program's result matrix (same values, the
// same 2^-52 added to every entry, then the scenario's measurements) and a `fault` label:
// the catalogue id of the fault active in each sample, else 0 (campaign/faults.h); then the
// true values the output asks for. A batch ends `ok` (it ran to its end), `shutdown` (an
// interlock stopped it: its table holds the rows up to the trip) or `failed` (it could not
// be run, with the reason); none of them is an error of the caller.
//
// Example:
//   const CampaignConfig config = parse_config("[batch]\ntime = 100\n", "run.toml");
//   const BatchRun run = simulate_batch(config, 42, 7);  // batch 7 of campaign seed 42
//   run.status();                                        // "ok"; run.table.rows == 500
//   ScenarioBatch batch(config, batch_seed(42, 7));      // the same batch, stepped
//   while (!batch.stepper().finished()) batch.stepper().step();
//   batch.table().data == run.table.data;                // true: the same numbers, bit for bit

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "campaign/columns.h"
#include "campaign/config.h"
#include "campaign/scenario.h"
#include "sim/batch_stepper.h"

namespace kelvora::campaign {

static_assert(kFaultColumn == kelvora::kResultColumns,
              "the batch table's label follows the console program's result columns");

// One batch of a campaign, stepped by its caller: its variation drawn, its faults (fixed,
// random and the entry-form one) at the stepper's fault points, and its measurements, labels
// and truth read off as it runs. `simulate_batch` steps it to the end; the Python environment
// and the dashboard step it interval by interval.
class ScenarioBatch {
 public:
  // Draws the batch with seed `batch_seed` (none: the console program's generator). Raises
  // the preparation's errors (a drawn value a rule refuses, a batch too short, ...).
  ScenarioBatch(const CampaignConfig& config, std::optional<std::uint64_t> batch_seed);
  // The batch of `draw` (its settings, model parameters and faults) measured under
  // `measurements`, keeping the true values of the result columns `truth`, drawing from
  // `streams` (their variation and fault draws, if any, made already).
  // `second_fault`: the table carries `fault2`, the label of a second fault acting at once.
  ScenarioBatch(const ScenarioDraw& draw, const MeasurementSettings& measurements,
                std::vector<std::size_t> truth, BatchStreams streams, bool second_fault = false);
  // A copy (a snapshot) continues exactly as the original would from where it was taken:
  // its stepper acts through its own faults.
  ScenarioBatch(const ScenarioBatch& other);
  ScenarioBatch& operator=(const ScenarioBatch&) = delete;

  BatchStepper& stepper() { return stepper_; }
  const BatchStepper& stepper() const { return stepper_; }

  // The varied values and every fault of the batch (the entry-form one included), as the
  // batch's JSON records them.
  const nlohmann::json& variation() const { return variation_; }
  nlohmann::json faults_json() const;

  // How the batch is measured (noise, assays, truth), as its scenario says.
  const MeasurementSettings& measurements() const { return measurements_; }

  // Names of the columns after the 19 (`fault2`, `<name>_true`), and of every column of its
  // table.
  std::vector<std::string> extra_columns() const {
    return extra_column_names(truth_, second_fault_);
  }
  std::vector<std::string> column_names() const {
    return table_column_names(truth_, second_fault_);
  }

  // Row k of the batch table (19 columns and the extra ones) for an interval that has run
  // (k < stepper().rows()), the same numbers the finished table will hold, since every
  // measurement and sensor fault acts on a row only through the rows before it;
  // std::out_of_range else.
  std::vector<double> row(std::size_t k) const;

  // Sample k of the 18 measured columns as computed (without the console's 2^-52), for
  // k up to the intervals run: the time and state reached at the end of interval k as row k
  // measures them (assays, extra noise and sensor faults included), known as soon as that
  // interval has ended; the inputs and flows of interval k + 1, NaN before it starts. The end
  // of the last interval is no sample of the batch: the state there as computed, without
  // measurement, and no assay result (NaN).
  MeasurementPlan::Row sample(std::size_t k) const;

  // The table of the finished batch: its rows in order (those up to the trip of a batch an
  // interlock shut down). std::logic_error before its end.
  BatchTable table() const;

  // The fault label of every sample (with overlapping faults, the first one's).
  const std::vector<double>& labels() const { return labels_; }

  // An operator's fault while the batch runs (the dashboard's "break it now"): `fault` acts
  // from the next interval to the end of the batch, its label on those samples; its start is
  // the time reached. Refuses (std::invalid_argument) an input fault, a finished batch, and a
  // fault while another acts or is still to come, since a sample carries one label. The extra
  // noise of a sensor-noise fault comes from the batch's fault stream.
  void start_fault_now(FaultSetting fault);
  // Ends the faults still acting, after the intervals run so far; returns how many.
  std::size_t end_faults_now();

 private:
  // The draws of a batch before its stepper: the scenario's, and the streams as they left them.
  struct Drawn {
    ScenarioDraw draw;
    BatchStreams streams;
  };
  static Drawn draw(const CampaignConfig& config, std::optional<std::uint64_t> batch_seed);
  ScenarioBatch(Drawn drawn, const MeasurementSettings& measurements,
                std::vector<std::size_t> truth, bool second_fault);
  // Labels both label columns again from sample `first` on, after a fault's window changed.
  void relabel_from(std::size_t first);

  // The record times of the batch's samples, known before it runs: what its measurement
  // plan is drawn on.
  std::vector<double> sample_times() const;

  // Row k of the measured columns, built from `recorded(j)`, the recorded row j <= k.
  template <class Recorded>
  MeasurementPlan::Row measured(std::size_t k, const Recorded& recorded) const;

  BatchStreams streams_;
  nlohmann::json variation_;
  BatchConfig batch_;
  std::vector<FaultSetting> labelled_;  // the faults and the entry-form fault
  BatchFaults effects_;
  BatchStepper stepper_;
  std::vector<double> labels_;         // `fault`
  bool second_fault_ = false;          // the table carries `fault2`
  std::vector<double> second_labels_;  // `fault2`, when carried
  MeasurementSettings measurements_;
  std::vector<std::size_t> truth_;  // result columns whose true values follow `fault`
  MeasurementPlan plan_;            // the measurement draws of the batch
  MeasurementNoiseDraws no_noise_;  // zero draws for every sample: the true rows
};

// What one batch gave: its table when it ran to a recorded end, or why it failed.
struct BatchRun {
  std::uint64_t index = 0;
  std::optional<std::uint64_t> seed;  // the batch's own seed; none: the console's generator
  bool ok = false;                    // it has a table: it ran to its end or to an interlock's trip
  bool stopped = false;              // abandoned on request before its end (then not ok, no reason)
  std::string reason;                // why the batch failed, empty when ok
  std::optional<Shutdown> shutdown;  // the interlock that ended an ok batch early
  double wall_seconds = 0;
  std::size_t intervals_run = 0;  // sampling intervals integrated, also of a failed batch
  SolverStatistics solver;        // the integrator's work, also of a failed batch
  BatchTable table;               // empty unless ok
  nlohmann::json faults = nlohmann::json::array();      // the batch's faults, as drawn
  nlohmann::json variation = nlohmann::json::object();  // its varied values

  // "ok", "shutdown" or "failed", as the batch's JSON records it.
  std::string_view status() const { return !ok ? "failed" : shutdown ? "shutdown" : "ok"; }
  // Why the batch has its status: the failure, the interlock's message, or empty when ok.
  std::string status_reason() const { return shutdown ? shutdown->message() : reason; }
};

// Runs batch `index` of a campaign with seed `campaign_seed`: its generator is seeded with
// batch_seed(campaign_seed, index) (campaign/seeds.h). Without a campaign seed the batch
// draws from the console program's fixed generator state, so it equals the console
// program's batch of the same settings. Failures of the batch (a solver that cannot
// integrate it, say) come back as a failed BatchRun, never as an exception. `stop` (may be
// null) is polled between sampling intervals: once it is set the batch is abandoned and
// comes back marked stopped. Many threads may run batches of one configuration at once, as
// the campaign runner does: a batch reads the configuration and changes nothing shared.
BatchRun simulate_batch(const CampaignConfig& config, std::optional<std::uint64_t> campaign_seed,
                        std::uint64_t index, const std::atomic<bool>* stop = nullptr);

}  // namespace kelvora::campaign
