#pragma once
// Realistic measurements of a batch: what a plant's instruments and laboratory would have
// recorded, made from the batch's true records.
//
// Everything here is a pure function of the recorded columns and of draws from the batch's
// measurement stream (a generator of its own, so measurement settings never change the
// excitation, the variation or the faults of a batch):
//   - online noise: Gaussian noise of a chosen standard deviation on any measured column;
//   - offline assays: a column measured only every `interval` hours; the value taken at an
//     assay's sampling time, with its own noise, appears `delay` hours later; every other
//     sample holds NaN;
//   - truth: the noise-free value of every column that measurement changes, kept beside it
//     as `<name>_true` when asked for.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "campaign/batch.h"
#include "campaign/settings_reader.h"
#include "runtime/random.h"

namespace kelvora::campaign {

// Result columns (indices into kColumns) that the measurements and faults single out.
inline constexpr std::size_t kTimeColumn = 0;
inline constexpr std::size_t kPhColumn = 11;
inline constexpr std::size_t kTemperatureColumn = 12;  // with pH, the readings the loops act on

// The index of a measured column (every result column but `time`), or nothing.
std::optional<std::size_t> measured_column(std::string_view name);
// The names of the measured columns, comma-separated, for messages.
std::string measured_column_names();

// An offline assay of one column.
struct AssaySetting {
  std::size_t column;
  double interval;  // h between assay samples, the first at time 0
  double delay;     // h from taking the sample to its result
  double sd;        // standard deviation of the assay, in the column's unit
};

struct MeasurementSettings {
  // false: a noise-free data set, without even the two noisy columns of the console program.
  bool noise = true;
  // Extra online noise per column (standard deviation in the column's unit), by column index.
  std::vector<std::pair<std::size_t, double>> column_noise;
  std::vector<AssaySetting> assays;
  // Keep `<name>_true` beside every column that measurement changes.
  bool truth = false;
};

// Reads the `[measurements]` table:
//   noise = true                       # false turns every measurement noise off
//   [measurements.sd]                  # extra online noise, column = standard deviation
//   co2 = 0.1
//   [measurements.assays.biomass]      # offline assay of a column
//   interval = 4.0                     # h
//   delay = 1.0                        # h
//   sd = 0.05                          # column unit
// `truth` is read by the caller from the output settings. Refuses unknown keys and columns,
// negative standard deviations and delays, and intervals that are not positive.
MeasurementSettings read_measurement_settings(const SettingsTable& measurements);

// Refuses settings the batch cannot honour: an assay interval shorter than the sampling time
// (two assays would fall on one sample) or a delay longer than the batch.
void check_measurement_settings(const MeasurementSettings& settings, double tt, double step2);

// The columns that measurement may change under `settings` and whose true values the
// `*_true` columns keep: the noisy columns (the console program's two when noise is on, and
// every column with extra noise) and the assayed columns, plus `also` (the targets of
// sensor faults). Sorted by column index, without repeats.
std::vector<std::size_t> measured_truth_columns(const MeasurementSettings& settings,
                                                std::span<const std::size_t> also);

// Adds independent Gaussian noise of standard deviation `sd` to every entry of `column`.
void add_column_noise(std::span<double> column, double sd, NormalGenerator& draws);

// An offline assay of `truth` sampled at `time`: a column of NaN except where a result
// arrives. Assay k samples the first record at or after k * interval; its value (plus
// noise of the assay's standard deviation) appears in the first record at or after that
// sample's time plus the delay. Results that would arrive after the last record are lost,
// as they would be in the plant's log of this batch. One draw per assay taken.
std::vector<double> assay_column(std::span<const double> truth, std::span<const double> time,
                                 const AssaySetting& assay, NormalGenerator& draws);

// Applies `settings` to the columns of a batch (column-major, 18 columns of `rows` each, the
// console program's noise already in place when noise is on): extra online noise first, in
// column order, then the assays in the order given. Draws come only from `draws`.
void apply_measurements(std::vector<std::vector<double>>& columns,
                        const MeasurementSettings& settings, NormalGenerator& draws);

}  // namespace kelvora::campaign
