#pragma once
// The core of a fit of the model to a plant's batches: each batch replayed open loop from its
// recorded inputs and flows, with the model's predictions of the measured columns and their
// sensitivities to the fitted parameters and initial states (sim/sensitivities.h).
//
// A batch's table gives the replay its inputs: the aeration, agitator power, feed rate and
// feed temperature of each interval, the acid and base flows (dosed at the configured
// concentration), and the cold- or hot-water flow (the one above 0 runs the heat exchange,
// neither stops it). Its configuration gives the rest: the sampling grid, the initial state,
// the dissolved-oxygen saturation (its initial value) and the model's parameters
// (`[kinetics]`). The rows' 2^-52 is taken off every recorded input.
//
// The fitting itself (least squares, intervals, identifiability) is Python's
// (python/kelvora/fit.py); this part does the work that needs the model.
//
// Example:
//   // `columns`: a batch table's first 18 columns, by result-column index
//   const FitBatch batch{.name = "batch 7", .config = &config, .columns = columns};
//   const FitPoint point{.parameters = {{"mux", 0.09}}, .sensitivity_parameters = {"mux"}};
//   const FitPrediction prediction = predict_batch(batch, point);
//   prediction.values[r * kStateColumns + 2];  // the biomass of row r, g/L
//   prediction.sensitivities[(r * kStateColumns + 2) * prediction.targets + 0];  // d it / d mux

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "campaign/config.h"
#include "sim/sensitivities.h"

namespace kelvora::campaign {

// Bad data for a fit: the message names the batch and the column.
class FitDataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The model could not be integrated under the point asked for (the solver gave up): the data
// may be fine and another point may replay. A fit takes it as a step to reject.
class FitReplayError : public FitDataError {
 public:
  using FitDataError::FitDataError;
};

// The measured state columns a fit can compare with the model, in result-column order:
// substrate ... heat (result columns 5 to 13).
inline constexpr std::size_t kFirstStateColumn = 5;
inline constexpr std::size_t kStateColumns = 9;

// The result columns a replay reads: time, aeration, agitator_power, feed_rate,
// feed_temperature, acid_flow, base_flow, cold_water_flow, hot_water_flow.
inline constexpr std::array<std::size_t, 9> kReplayColumns = {0, 1, 2, 3, 4, 14, 15, 16, 17};

// One batch to replay.
struct FitBatch {
  std::string name;  // "batch 3": how messages name it
  const CampaignConfig* config = nullptr;
  // The table's first 18 columns (time ... hot_water_flow) by result-column index; a column
  // the table lacks is empty.
  std::vector<std::vector<double>> columns;
  // Where a plant measured at its own times: the times (h, ascending) the model is wanted
  // at. Then the table's rows are the inputs as they were applied, each from its own time to
  // the next row's, at any times (strictly increasing), and the prediction's rows are these
  // times. Empty: the prediction's rows are the table's, which follow the configuration's
  // sampling grid.
  std::vector<double> sample_times{};
};

// What a replay is asked for: parameter values that replace the configured ones, initial
// values that replace the configured ones (configuration keys of [initial]: substrate,
// biomass, penicillin, volume, co2, ph, temperature; pH in pH units), and the parameters and
// initial keys to differentiate by, in that column order.
struct FitPoint {
  std::vector<std::pair<std::string, double>> parameters{};
  std::vector<std::pair<std::string, double>> initial{};
  std::vector<std::string> sensitivity_parameters{};
  std::vector<std::string> sensitivity_initial{};
  double relative_tolerance = 1e-8;
};

// The model's view of one batch: for every row of its table (or every sample time), the nine
// state columns in the
// table's units (dissolved oxygen in percent of its initial value, pH, heat in kcal) and
// their derivatives by each target.
struct FitPrediction {
  std::size_t rows = 0;
  std::size_t targets = 0;
  std::vector<double> values;         // [row][column]
  std::vector<double> sensitivities;  // [row][column][target]
  long steps = 0;
};

// The initial keys a fit may estimate.
bool is_fittable_initial(std::string_view key);
std::string fittable_initial_names();

// Checks `point` against the parameter and initial names and their domains; raises
// FitDataError naming the bad one.
void check_fit_point(const FitPoint& point);

// The replay of `batch` under `point`. Raises FitDataError for a missing or non-finite input
// column (naming batch and column), for a table whose rows do not fit its configuration's
// sampling grid (or, with sample times, whose times do not increase) and for sample times
// outside the table's; a failed integration raises FitReplayError naming the batch and the
// solver's reason.
FitPrediction predict_batch(const FitBatch& batch, const FitPoint& point);

// predict_batch of every batch, on up to `threads` threads (0: one per core); `points[i]`
// goes with `batches[i]`. The first batch's error is raised after all have finished.
std::vector<FitPrediction> predict_batches(std::span<const FitBatch> batches,
                                           std::span<const FitPoint> points, unsigned threads);

// For every assayed column of `config`, the row each row's assay result was taken from
// (-1: no result arrives in that row), for a table whose times are `time`: the model is
// compared with an assay where the sample was taken, not where its result arrived.
std::vector<std::pair<std::size_t, std::vector<long>>> assay_sample_rows(
    const CampaignConfig& config, std::span<const double> time);

// The standard deviation of each column's measurement under `config`: the console program's
// noise on dissolved oxygen and carbon dioxide, the extra online noise and the assays' own;
// nothing when the measurement noise is off. Columns without noise are left out.
std::vector<std::pair<std::size_t, double>> measurement_sd(const CampaignConfig& config);

}  // namespace kelvora::campaign
