#include "campaign/faults_batch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include "runtime/range.h"

namespace kelvora::campaign {
namespace {

// Console entry-form fault types that change their series.
constexpr double kStepFaultType = 1;
constexpr double kRampFaultType = 0;

// The N rows of the result as columns: the rows run so far, then rows holding only their
// time (NaN elsewhere), so that a column's measurement draws never depend on how far the
// batch has run.
std::vector<std::vector<double>> rows_so_far(const BatchStepper& stepper,
                                             const MeasurementNoiseDraws& noise) {
  const std::size_t N = stepper.intervals();
  std::vector<std::vector<double>> columns(kelvora::kResultColumns,
                                           std::vector<double>(N, std::nan("")));
  for (std::size_t k = 0; k < stepper.completed(); ++k) {
    const std::array<double, kelvora::kResultColumns> row = result_row(stepper.records(), noise, k);
    for (std::size_t c = 0; c < row.size(); ++c) columns[c][k] = row[c];
  }
  for (std::size_t k = stepper.completed(); k < N; ++k)
    columns[kTimeColumn][k] = stepper.row_time(k);
  return columns;
}

}  // namespace

std::optional<FaultSetting> entry_form_fault(const BatchConfig& batch) {
  const Fault& f = batch.fault;
  if (f.f1 != 1 || (f.ftype != kStepFaultType && f.ftype != kRampFaultType)) return std::nullopt;
  const bool step = f.ftype == kStepFaultType;
  return FaultSetting{step ? FaultKind::kInputStep : FaultKind::kInputRamp,
                      std::string(kInputSeriesNames[static_cast<std::size_t>(f.varno) - 1]),
                      f.start, f.end, step ? f.mag_step : f.mag_ramp};
}

FaultyBatch::FaultyBatch(const BatchConfig& batch, const ModelParameters& parameters,
                         std::vector<FaultSetting> faults, BatchStreams& streams)
    : batch_(batch),
      labelled_(faults),
      effects_(std::move(faults), batch.step2, whole_steps(batch.tt, batch.step2), streams.faults,
               parameters),
      stepper_(batch_, streams.process, &effects_) {
  if (const std::optional<FaultSetting> entry = entry_form_fault(batch_))
    labelled_.push_back(*entry);
}

std::vector<std::vector<double>> FaultyBatch::columns(const MeasurementSettings& measurements,
                                                      const std::vector<std::size_t>& truth_columns,
                                                      BatchStreams& streams) const {
  if (!stepper_.finished()) throw std::logic_error("the batch has not finished");
  return measured_columns(measurements, truth_columns, streams.measurements);
}

std::vector<std::vector<double>> FaultyBatch::columns_so_far(
    const MeasurementSettings& measurements, const std::vector<std::size_t>& truth_columns,
    NormalGenerator measurement_stream) const {
  return measured_columns(measurements, truth_columns, measurement_stream);
}

std::vector<std::vector<double>> FaultyBatch::measured_columns(
    const MeasurementSettings& measurements, const std::vector<std::size_t>& truth_columns,
    NormalGenerator& draws) const {
  const std::size_t N = stepper_.intervals();
  const MeasurementNoiseDraws no_noise{std::vector<double>(N, 0.0), std::vector<double>(N, 0.0)};
  const std::vector<std::vector<double>> truth = rows_so_far(stepper_, no_noise);
  std::vector<std::vector<double>> columns =
      measurements.noise ? rows_so_far(stepper_, stepper_.noise()) : truth;
  apply_measurements(columns, measurements, draws);
  effects_.apply_to_record(columns);
  columns.push_back(labels());
  for (std::size_t c : truth_columns) columns.push_back(truth[c]);
  return columns;
}

bool FaultyBatch::changes_rows(const MeasurementSettings& measurements,
                               std::span<const FaultSetting> faults) {
  const bool extra_noise =
      measurements.noise &&
      std::any_of(measurements.column_noise.begin(), measurements.column_noise.end(),
                  [](const auto& entry) { return entry.second > 0; });
  const bool sensor_fault = std::any_of(faults.begin(), faults.end(),
                                        [](const FaultSetting& f) { return is_sensor(f.kind); });
  return extra_noise || !measurements.assays.empty() || sensor_fault;
}

std::vector<double> FaultyBatch::labels() const {
  return fault_labels(labelled_, batch_.step2, stepper_.intervals());
}

nlohmann::json FaultyBatch::faults_json() const {
  nlohmann::json json = nlohmann::json::array();
  for (const FaultSetting& fault : labelled_) json.push_back(fault_json(fault, batch_.tt));
  return json;
}

}  // namespace kelvora::campaign
